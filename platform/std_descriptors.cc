// Closed standard descriptors filled with /dev/null.
#include "std_descriptors.h"

#include <fcntl.h>
#include <poll.h>
#include <sysexits.h>
#include <unistd.h>

void open_standard_descriptors()
{
	// One poll with no wait tells which of the three are closed: those
	// come back with POLLNVAL.
	struct pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
	if (poll(fds, 3, 0) < 0)
		_exit(EX_OSERR);
	for (const auto &p : fds) {
		if ((p.revents & POLLNVAL) == 0)
			continue;
		// The lowest free descriptor is the closed one, as they are
		// filled in order; inherited across exec, as standard ones are.
		int fd = open("/dev/null", O_RDWR);
		if (fd < 0)
			_exit(EX_OSERR);
		if (fd != p.fd) {
			if (dup2(fd, p.fd) < 0)
				_exit(EX_OSERR);
			close(fd);
		}
	}
}
