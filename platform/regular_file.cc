// open_regular_at: a regular file opened or created without following links.
#include "regular_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"

namespace {

// Tries while the name vanishes between the exclusive create and the open.
constexpr int OPEN_TRIES = 8;

constexpr int OPEN_FLAGS = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Ends the open of fd: a regular file, put back to blocking writes.
int regular_only(int fd)
{
	struct stat sb;
	int error = fstat(fd, &sb) == -1 ? errno : S_ISREG(sb.st_mode) ? 0 : EFTYPE;
	int fl = error == 0 ? fcntl(fd, F_GETFL) : -1;
	if (error == 0 && (fl == -1 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == -1))
		error = errno;
	if (error == 0)
		return fd;
	close(fd);
	errno = error;
	return -1;
}

} // namespace

int open_regular_at(int dir_fd, const char *name, int flags, mode_t mode, bool *created)
{
	*created = false;
	for (int attempt = 0; attempt < OPEN_TRIES; attempt++) {
		int fd = openat(dir_fd, name, flags | OPEN_FLAGS | O_CREAT | O_EXCL, mode);
		if (fd != -1) {
			*created = true;
			return regular_only(fd);
		}
		if (errno != EEXIST)
			return -1;
		fd = openat(dir_fd, name, flags | OPEN_FLAGS);
		if (fd != -1)
			return regular_only(fd);
		// ENXIO: a named pipe without a reader, a socket, a device without
		// its driver; none of them a regular file.
		if (errno == ENXIO)
			errno = EFTYPE;
		// ENOENT: removed between the two opens; try again.
		if (errno != ENOENT)
			return -1;
	}
	return -1;
}
