// Temporary files whose templates may end in fewer than six X characters.
#include "mktemp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "errno_keeper.h"
#include "kernel_proc.h"

namespace {

constexpr char name_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr unsigned NCHARS = sizeof name_chars - 1;
// Bytes from this value on are dropped, so that every character is as likely.
constexpr unsigned BYTE_LIMIT = 256 / NCHARS * NCHARS;
constexpr unsigned long MAX_TRIES = 10000;

// Fills the n bytes at p with random name characters. false with errno
// when the kernel gives no random bytes.
bool random_chars(char *p, size_t n)
{
	unsigned char buf[64];
	size_t have = 0, used = 0;
	while (n > 0) {
		if (used == have) {
			ssize_t got = getrandom(buf, sizeof buf, 0);
			if (got < 0) {
				if (errno == EINTR)
					continue;
				return false;
			}
			have = static_cast<size_t>(got);
			used = 0;
			continue;
		}
		unsigned char b = buf[used++];
		if (b >= BYTE_LIMIT)
			continue;
		*p++ = name_chars[b % NCHARS];
		n--;
	}
	return true;
}

} // namespace

namespace {

// Fills the trailing X characters of path with random name characters and
// calls make(path) until it succeeds or fails with an error other than
// EEXIST; the tries are bounded as mkstemp_short_at tells.
template <typename Make>
int try_names(char *path, Make make)
{
	size_t len = strlen(path);
	size_t nx = 0;
	while (nx < len && path[len - 1 - nx] == 'X')
		nx++;
	char *tail = path + len - nx;

	// Few X characters give few names: draw about eight times as often as
	// there are names, and a single time when there is no choice at all.
	unsigned long names = 1;
	for (size_t i = 0; i < nx && names < MAX_TRIES; i++)
		names *= NCHARS;
	unsigned long tries = names == 1 ? 1 : (names < MAX_TRIES / 8 ? names * 8 : MAX_TRIES);

	for (unsigned long i = 0; i < tries; i++) {
		if (!random_chars(tail, nx))
			return -1;
		int r = make(path);
		if (r >= 0 || errno != EEXIST)
			return r;
	}
	errno = EEXIST;
	return -1;
}

} // namespace

int mkstemp_short_at(int dir_fd, char *name)
{
	return try_names(name, [dir_fd](const char *n) {
		return openat(dir_fd, n, O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600);
	});
}

int link_short_at(int dir_fd, const char *existing, char *name)
{
	return try_names(name, [dir_fd, existing](const char *n) { return linkat(dir_fd, existing, dir_fd, n, 0); });
}

int symlink_short_at(const char *contents, int dir_fd, char *name)
{
	return try_names(name, [contents, dir_fd](const char *n) { return symlinkat(contents, dir_fd, n); });
}

int link_fd_short_at(int fd, int dir_fd, char *name)
{
	// Through the descriptor's entry in the kernel's /proc, which leads to
	// the file itself; linking a descriptor directly (AT_EMPTY_PATH) needs
	// a privilege that an ordinary user lacks, and is what is left where
	// /proc is not the kernel's (in a chroot it may be a directory of
	// another user's links).
	int proc = open_kernel_proc();
	char entry[32];
	proc_fd_entry(fd, entry);
	int r = try_names(name, [proc, &entry, fd, dir_fd](const char *n) {
		return proc >= 0 ? linkat(proc, entry, dir_fd, n, AT_SYMLINK_FOLLOW)
				 : linkat(fd, "", dir_fd, n, AT_EMPTY_PATH);
	});
	if (proc >= 0) {
		errno_keeper keep;
		close(proc);
	}
	return r;
}

int mkdtemp_short_at(int dir_fd, char *name, mode_t mode)
{
	return try_names(name, [dir_fd, mode](const char *n) { return mkdirat(dir_fd, n, mode); });
}
