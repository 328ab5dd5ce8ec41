// ensure_std_descriptors: /dev/null in place of a closed standard descriptor.
#include "stdfds.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "errno_keeper.h"

void ensure_std_descriptors()
{
	const errno_keeper kept;
	for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free descriptor is fd itself, the ones below being open.
		int opened = open("/dev/null", O_RDWR);
		if (opened != fd && opened != -1)
			close(opened);
	}
}
