// ensure_std_descriptors: /dev/null in place of a closed standard descriptor.
#include "stdfds.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "errno_keeper.h"

void ensure_std_descriptors()
{
	const errno_keeper kept;
	// One poll that does not wait tells which of the three are closed:
	// those come back with POLLNVAL.
	struct pollfd fds[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
	if (poll(fds, 3, 0) < 0)
		return;
	for (const pollfd &p : fds) {
		if ((p.revents & POLLNVAL) == 0)
			continue;
		// The lowest free descriptor is p.fd itself, the ones below being
		// open. Inherited across exec, as a standard descriptor is.
		int opened = open("/dev/null", O_RDWR);
		if (opened != p.fd && opened != -1)
			close(opened);
	}
}

int above_standard(int fd)
{
	if (fd == -1 || fd > STDERR_FILENO)
		return fd;
	int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
	const errno_keeper kept;
	close(fd);
	return moved;
}
