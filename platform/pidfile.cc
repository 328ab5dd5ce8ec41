// Pidfiles on flock(2). The lock belongs to the open file description, so it
// passes to forked children with the descriptor and lasts while any of them
// keeps it open; the descriptor is close-on-exec, so a command that exec
// replaces a process with never holds it.
#include "pidfile.h"

#include "diagnostics.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errno_keeper.h"
#include "regular_file.h"
#include "same_file.h"
#include "split_path.h"
#include "stdfds.h"

struct pidfh {
	int fd;
	int dir_fd;
	struct stat sb; ///< the file opened
	char name[NAME_MAX + 1];
};

namespace {

// The holder writes its id soon after taking the lock; until then the file
// may be empty. Tries of the holder's id, 10 ms apart.
constexpr int HOLDER_TRIES = 50;

// Opening the file and locking it are two steps: a file removed or replaced
// in between is locked in vain, and the open is tried again.
constexpr int OPEN_TRIES = 10;

// The id in the file, once it holds a whole line; -1 if it never does.
pid_t read_holder(int fd)
{
	for (int i = 0; i < HOLDER_TRIES; i++) {
		char buf[32];
		ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
		if (n > 0) {
			buf[n] = '\0';
			char *end;
			errno = 0;
			long id = strtol(buf, &end, 10);
			if (end != buf && *end == '\n' && errno == 0 && id > 0 && id <= INT_MAX)
				return static_cast<pid_t>(id);
		}
		struct timespec pause = {0, 10 * 1000 * 1000};
		nanosleep(&pause, nullptr);
	}
	return -1;
}

void close_keeping_errno(int fd)
{
	const errno_keeper kept;
	close(fd);
}

} // namespace

// Removes the file at name in dir_fd that this run created and opened on
// fd, unless something else is there by now; errno is kept.
void remove_created(int dir_fd, const char *name, int fd)
{
	const errno_keeper kept;
	struct stat sb;
	if (fstat(fd, &sb) == 0 && name_leads_to(dir_fd, name, sb))
		(void)unlinkat(dir_fd, name, 0);
}

pidfh *pidfile_open(const char *path, mode_t mode, pid_t *pidptr)
{
	// The directory first: a file created here is then reached through it
	// until it is held, and removed through it when the open fails after
	// all (descriptors run out, say), so that no empty pidfile is left.
	char dir[PATH_MAX];
	const char *name = path + split_path(path).head.size();
	if (*name == '\0' || !directory_of(path, dir) || strlen(name) > NAME_MAX) {
		errno = *name == '\0' ? EISDIR : ENAMETOOLONG;
		if (*name == '\0' && split_path(path).head.empty())
			errno = ENOENT;
		return nullptr;
	}
	int dir_fd = above_standard(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (dir_fd == -1)
		return nullptr;
	for (int attempt = 0; attempt < OPEN_TRIES; attempt++) {
		bool created = false;
		int fd = above_standard(open_regular_at(dir_fd, name, O_RDWR, mode, &created));
		if (fd == -1)
			break;
		if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
			if (errno == EWOULDBLOCK) {
				pid_t holder = read_holder(fd);
				if (pidptr != nullptr)
					*pidptr = holder;
				errno = EEXIST;
			} else if (created) {
				// No lock to be had (ENOLCK on a network file system):
				// the file made here is left to no one.
				remove_created(dir_fd, name, fd);
			}
			close_keeping_errno(fd);
			break;
		}
		struct stat sb;
		auto *pfh = fstat(fd, &sb) == 0 ? static_cast<pidfh *>(malloc(sizeof(pidfh))) : nullptr;
		if (pfh == nullptr) {
			if (created)
				remove_created(dir_fd, name, fd);
			close_keeping_errno(fd);
			break;
		}
		if (name_leads_to(dir_fd, name, sb)) {
			// A pidfile left readable by another tool would let any reader
			// take its lock and choose the id reported. A file we may not
			// change keeps its mode: it was never ours to give.
			if (!created && (sb.st_mode & 07777) != mode)
				(void)fchmod(fd, mode);
			pfh->fd = fd;
			pfh->dir_fd = dir_fd;
			pfh->sb = sb;
			strcpy(pfh->name, name);
			return pfh;
		}
		free(pfh);
		close(fd);
		errno = EAGAIN;
	}
	close_keeping_errno(dir_fd);
	return nullptr;
}

int pidfile_write(pidfh *pfh)
{
	if (pfh == nullptr)
		return 0;
	char buf[32];
	int len = snprintf(buf, sizeof buf, "%d\n", static_cast<int>(getpid()));
	if (ftruncate(pfh->fd, 0) == -1)
		return -1;
	ssize_t n = pwrite(pfh->fd, buf, static_cast<size_t>(len), 0);
	if (n != len) {
		if (n >= 0)
			errno = EIO;
		// No part of an id is left for a reader to take as a whole one.
		const errno_keeper kept;
		(void)ftruncate(pfh->fd, 0);
		return -1;
	}
	return 0;
}

int pidfile_remove(pidfh *pfh)
{
	if (pfh == nullptr)
		return 0;
	// Remove the name only while it still refers to the file that was opened:
	// a file put there by someone else is not ours to remove.
	int result = -1;
	if (name_leads_to(pfh->dir_fd, pfh->name, pfh->sb))
		result = unlinkat(pfh->dir_fd, pfh->name, 0);
	close_keeping_errno(pfh->fd);
	close_keeping_errno(pfh->dir_fd);
	free(pfh);
	return result;
}
