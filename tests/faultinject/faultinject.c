// Fault injection for the black-box tests: a library loaded with LD_PRELOAD
// that makes chosen libc calls of the program fail.
//
// FAULTS holds comma-separated entries NAME:WHAT:WHEN, for instance
//	FAULTS=fchown:EPERM:1,write:short:2,fork:EAGAIN:1
// NAME	a call of the table CALLS below. One name covers the symbols that
//	glibc gives the call: "open" is open, open64 and their checked forms,
//	"stat" is stat and stat64, "read" is read and __read_chk, and so on.
//	"ficlone" is the ioctl request FICLONE, counted apart from the other
//	ioctl requests (which "ioctl" counts), so that a clone fails alone.
// WHAT	an error name (EPERM) or number (4000): the call does nothing and
//	fails with that error number, as the call reports failures (-1 and
//	errno; MAP_FAILED for mmap, SIG_ERR for signal, the number itself for
//	sigwait and pthread_sigmask);
//	"short" (read, write, writev, pread, pwrite, getrandom, copy_file_range):
//	the call moves half the bytes asked, rounded down, and returns that
//	count;
//	"=V": the call does nothing and returns V (sigwait, sigwaitinfo and
//	sigtimedwait also report V as the signal taken).
// WHEN	N: the Nth call of that name, counting from 1; N+: the Nth and every
//	later one. Several entries may name the same call; the first that
//	matches the count applies.
//	N@PATH, N+@PATH: counts only the calls on PATH: the opens (open,
//	openat, openat2) whose path argument is PATH as given (a PATH without a slash
//	also matches a last component), and the calls on a descriptor that
//	such an open returned (read, write, writev, pread, pwrite, fcntl, fstat,
//	ftruncate, lseek, close), until it is closed or names another file
//	(after a close the library does not see). The order of the other
//	calls of the program then does not matter. N@(pipe) counts the calls
//	on the descriptors that pipe and pipe2 returned.
//
// Calls are counted per name in the memory of the process: a child made by
// fork goes on from its parent's counts. FAULTS_PID=first limits the faults
// to the process that read FAULTS; its children then pass every call
// through. The exec functions remove FAULTS, FAULTS_* and LD_PRELOAD from
// the environment that they hand to the new program, so that a command the
// program starts (a strip program, the command of daemon) runs as it would
// without this library; FAULTS_EXEC=keep leaves the environment alone.
// FAULTS_LOG=path appends a line "PID NAME #COUNT WHAT" to path for each
// fault injected; FAULTS_TRACE=path appends "PID NAME #COUNT" for every call
// counted, which shows the count to name in an entry.
//
// Only calls that the program makes by name pass through here: the calls
// that glibc makes inside itself (the writes of stdio, the opens of
// getpwnam, the fork of daemon) do not, and neither do the ones that the
// dynamic loader makes before the program starts.
//
// A FAULTS that cannot be parsed is reported on standard error and ends the
// process with status 125 before main runs.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "next_symbol.h"

// The checked forms that _FORTIFY_SOURCE makes the compiler call.
extern int __open_2(const char *path, int oflag);
extern int __open64_2(const char *path, int oflag);
extern int __openat_2(int dirfd, const char *path, int oflag);
extern int __openat64_2(int dirfd, const char *path, int oflag);
extern ssize_t __read_chk(int fd, void *buf, size_t nbytes, size_t buflen);

#define CALLS(X) \
	X(open) X(openat) X(openat2) X(fchmodat2) X(read) X(write) X(writev) X(pread) X(pwrite) X(lseek) X(close) X(ftruncate) \
	X(stat) X(lstat) X(fstat) X(fstatat) X(statx) X(fstatfs) X(statfs) \
	X(mmap) X(munmap) X(unlink) X(unlinkat) X(rmdir) X(rename) X(renameat) \
	X(link) X(linkat) X(mkdir) X(mkdirat) X(chown) X(lchown) X(fchown) \
	X(fchownat) X(chmod) X(fchmod) X(fchmodat) X(utimes) X(utimensat) \
	X(futimens) X(ioctl) X(ficlone) X(copy_file_range) X(flock) X(fork) X(wait) X(waitpid) X(execve) \
	X(execv) X(execvp) X(execvpe) X(execl) X(execlp) X(execle) X(kill) \
	X(sigprocmask) X(pthread_sigmask) X(signal) X(sigaction) X(sigwait) \
	X(sigwaitinfo) X(sigtimedwait) X(daemon) X(setgid) X(setuid) X(setegid) \
	X(seteuid) X(setresgid) X(setresuid) X(getresgid) X(getresuid) \
	X(initgroups) X(setgroups) X(getrandom) X(ppoll) X(signalfd) X(fcntl) X(pipe) X(pipe2)

#define AS_ENUM(name) CALL_##name,
#define AS_NAME(name) #name,
enum call { CALLS(AS_ENUM) NCALLS };
static const char *const call_names[NCALLS] = { CALLS(AS_NAME) };

enum action { FAIL, SHORT, VALUE };

struct fault {
	enum call call;
	enum action action;
	long value;		// error number for FAIL, return value for VALUE
	unsigned long first;	// the counts to which the entry applies
	unsigned long last;
	char text[32];		// WHAT as given, for the log
	char path[256];		// @PATH, or empty
	unsigned long count;	// with a path: the calls on it so far
};

enum { MAX_FAULTS = 64 };
static struct fault faults[MAX_FAULTS];
static int nfaults;
static unsigned long counts[NCALLS];
static int ready;
static pid_t only_pid;	// with FAULTS_PID=first, the process that read FAULTS
static int keep_exec;
// Copies of the paths: a program may reuse the memory of its environment
// (a process title written over it), so no pointer into it is kept.
static char log_path[PATH_MAX];
static char trace_path[PATH_MAX];

// For the entries with a path: bit i of on_path[fd].entries is set while fd
// was opened from the path of entry i, and dev and ino tell the file then
// opened. A descriptor closed or replaced where this library cannot see it
// (close_range, dup2, a close inside the C library) may come back with
// the same number for another file: the marks hold only while the number
// still names that file.
enum { MAX_TRACKED_FD = 4096 };
static struct {
	unsigned long long entries;
	unsigned long long dev;
	unsigned long long ino;
} on_path[MAX_TRACKED_FD];

// Writes straight through the system call: none of the wrappers below.
static void say(const char *s, size_t len)
{
	while (len > 0) {
		long w = syscall(SYS_write, 2, s, len);
		if (w <= 0)
			return;
		s += w;
		len -= (size_t)w;
	}
}

__attribute__((noreturn)) static void bad_spec(const char *what, const char *entry, size_t len)
{
	say("faultinject: ", 13);
	say(what, strlen(what));
	say(": ", 2);
	say(entry, len);
	say("\n", 1);
	_exit(125);
}

static int parse_error_number(const char *s, size_t len, long *out)
{
	char buf[64];
	if (len == 0 || len >= sizeof buf)
		return -1;
	memcpy(buf, s, len);
	buf[len] = '\0';
	if (buf[0] >= '0' && buf[0] <= '9') {
		char *end;
		long v = strtol(buf, &end, 10);
		if (*end != '\0' || v <= 0 || v > INT_MAX)
			return -1;
		*out = v;
		return 0;
	}
	for (int e = 1; e < 4096; e++) {
		const char *name = strerrorname_np(e);
		if (name != NULL && strcmp(name, buf) == 0) {
			*out = e;
			return 0;
		}
	}
	return -1;
}

static int parse_count(const char *s, size_t len, unsigned long *first, unsigned long *last)
{
	char buf[32];
	if (len == 0 || len >= sizeof buf)
		return -1;
	memcpy(buf, s, len);
	buf[len] = '\0';
	int every = buf[len - 1] == '+';
	if (every)
		buf[len - 1] = '\0';
	if (buf[0] < '0' || buf[0] > '9')
		return -1;
	char *end;
	errno = 0;
	unsigned long n = strtoul(buf, &end, 10);
	if (*end != '\0' || n == 0 || errno != 0)
		return -1;
	*first = n;
	*last = every ? ULONG_MAX : n;
	return 0;
}

static void parse_entry(const char *entry, size_t len)
{
	const char *c1 = memchr(entry, ':', len);
	const char *c2 = c1 ? memchr(c1 + 1, ':', len - (size_t)(c1 + 1 - entry)) : NULL;
	if (c2 == NULL)
		bad_spec("want NAME:WHAT:WHEN", entry, len);
	if (nfaults == MAX_FAULTS)
		bad_spec("too many entries", entry, len);
	struct fault *f = &faults[nfaults];

	size_t name_len = (size_t)(c1 - entry);
	int found = 0;
	for (int i = 0; i < NCALLS; i++) {
		if (strlen(call_names[i]) == name_len && memcmp(call_names[i], entry, name_len) == 0) {
			f->call = (enum call)i;
			found = 1;
		}
	}
	if (!found)
		bad_spec("unknown call", entry, len);

	const char *what = c1 + 1;
	size_t what_len = (size_t)(c2 - what);
	if (what_len >= sizeof f->text)
		bad_spec("WHAT too long", entry, len);
	memcpy(f->text, what, what_len);
	f->text[what_len] = '\0';
	if (what_len == 5 && memcmp(what, "short", 5) == 0) {
		if (f->call != CALL_read && f->call != CALL_write && f->call != CALL_writev &&
		    f->call != CALL_pread && f->call != CALL_pwrite && f->call != CALL_getrandom &&
		    f->call != CALL_copy_file_range)
			bad_spec("short applies to read, write, writev, pread, pwrite, getrandom and "
				 "copy_file_range only", entry, len);
		f->action = SHORT;
	} else if (what_len > 1 && what[0] == '=') {
		if (f->call == CALL_mmap || f->call == CALL_signal)
			bad_spec("no =V for a call that returns a pointer", entry, len);
		char buf[32];
		if (what_len - 1 >= sizeof buf)
			bad_spec("bad value", entry, len);
		memcpy(buf, what + 1, what_len - 1);
		buf[what_len - 1] = '\0';
		char *end;
		errno = 0;
		f->value = strtol(buf, &end, 10);
		if (*end != '\0' || errno != 0)
			bad_spec("bad value", entry, len);
		f->action = VALUE;
	} else {
		if (parse_error_number(what, what_len, &f->value) != 0)
			bad_spec("unknown error", entry, len);
		f->action = FAIL;
	}

	const char *when = c2 + 1;
	size_t when_len = len - (size_t)(when - entry);
	const char *at = memchr(when, '@', when_len);
	if (at != NULL) {
		size_t path_len = when_len - (size_t)(at + 1 - when);
		if (path_len == 0 || path_len >= sizeof f->path)
			bad_spec("bad path", entry, len);
		memcpy(f->path, at + 1, path_len);
		f->path[path_len] = '\0';
		when_len = (size_t)(at - when);
	}
	if (parse_count(when, when_len, &f->first, &f->last) != 0)
		bad_spec("bad count", entry, len);
	nfaults++;
}

static void copy_path(char *to, const char *from)
{
	if (from == NULL)
		return;
	if (strlen(from) >= PATH_MAX)
		bad_spec("path too long", from, strlen(from));
	strcpy(to, from);
}

static void setup(void)
{
	// A sanitizer runtime loaded first calls some wrappers before libc has
	// set up the environment: read it on a later call.
	if (ready || environ == NULL)
		return;
	ready = 1;
	const char *list = getenv("FAULTS");
	if (list != NULL) {
		const char *p = list;
		while (*p != '\0') {
			const char *comma = strchr(p, ',');
			size_t len = comma ? (size_t)(comma - p) : strlen(p);
			if (len > 0)
				parse_entry(p, len);
			p += len;
			if (*p == ',')
				p++;
		}
	}
	const char *scope = getenv("FAULTS_PID");
	if (scope != NULL && strcmp(scope, "first") == 0)
		only_pid = getpid();
	else if (scope != NULL && *scope != '\0' && strcmp(scope, "all") != 0)
		bad_spec("FAULTS_PID is first or all", scope, strlen(scope));
	const char *keep = getenv("FAULTS_EXEC");
	keep_exec = keep != NULL && strcmp(keep, "keep") == 0;
	copy_path(log_path, getenv("FAULTS_LOG"));
	copy_path(trace_path, getenv("FAULTS_TRACE"));
}

__attribute__((constructor)) static void faultinject_init(void)
{
	setup();
}

// Appends "PID NAME #N" and, for a fault, what it is to path.
static void log_call(const char *path, enum call c, unsigned long n, const struct fault *f)
{
	if (*path == '\0')
		return;
	char line[160];
	int len = snprintf(line, sizeof line, "%ld %s #%lu%s%s\n", (long)getpid(), call_names[c], n,
	    f != NULL ? " " : "", f != NULL ? f->text : "");
	if (len <= 0 || (size_t)len >= sizeof line)
		return;
	int saved = errno;
	long fd = syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		syscall(SYS_write, fd, line, (size_t)len);
		syscall(SYS_close, fd);
	}
	errno = saved;
}

static int path_matches(const struct fault *f, const char *path)
{
	if (path == NULL)
		return 0;
	if (strcmp(f->path, path) == 0)
		return 1;
	const char *slash = strrchr(path, '/');
	return strchr(f->path, '/') == NULL && slash != NULL && strcmp(f->path, slash + 1) == 0;
}

// The file that fd names, through the system call (no wrapper, errno kept).
static int identity(int fd, unsigned long long *dev, unsigned long long *ino)
{
	int saved = errno;
	struct statx sx;
	long r = syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_INO, &sx);
	errno = saved;
	if (r != 0)
		return -1;
	*dev = (unsigned long long)sx.stx_dev_major << 32 | sx.stx_dev_minor;
	*ino = sx.stx_ino;
	return 0;
}

// Whether entry i, which has a path, concerns this call: an open of path,
// or a call on descriptor fd, while fd names the file opened from path.
static int on_entry_path(int i, const char *path, int fd)
{
	if (path != NULL)
		return path_matches(&faults[i], path);
	if (fd < 0 || fd >= MAX_TRACKED_FD || (on_path[fd].entries & (1ULL << i)) == 0)
		return 0;
	unsigned long long dev, ino;
	if (identity(fd, &dev, &ino) == 0 && dev == on_path[fd].dev && ino == on_path[fd].ino)
		return 1;
	on_path[fd].entries = 0;
	return 0;
}

// Counts one call of c, which opens path or works on descriptor fd (NULL and
// -1 where it does neither); the fault to inject for it, or NULL.
static const struct fault *hit_on(enum call c, const char *path, int fd)
{
	setup();
	// Calls made before the environment is there come from a runtime
	// starting up, not from the program: they do not count.
	if (!ready)
		return NULL;
	unsigned long n = ++counts[c];
	log_call(trace_path, c, n, NULL);
	if (nfaults == 0 || (only_pid != 0 && getpid() != only_pid))
		return NULL;
	// Every entry with a path on which this call works counts it, also
	// those after the one that applies: each count is of the calls on its
	// path, whichever entry took the earlier ones.
	const struct fault *chosen = NULL;
	unsigned long chosen_k = 0;
	for (int i = 0; i < nfaults; i++) {
		struct fault *f = &faults[i];
		if (f->call != c)
			continue;
		unsigned long k = n;
		if (f->path[0] != '\0') {
			if (!on_entry_path(i, path, fd))
				continue;
			k = ++f->count;
		}
		if (chosen == NULL && k >= f->first && k <= f->last) {
			chosen = f;
			chosen_k = k;
		}
	}
	if (chosen != NULL)
		log_call(log_path, c, chosen_k, chosen);
	return chosen;
}

static const struct fault *hit(enum call c)
{
	return hit_on(c, NULL, -1);
}

// Marks descriptor fd, just opened from path, for the entries of that path.
static int opened(const char *path, int fd)
{
	if (fd < 0 || fd >= MAX_TRACKED_FD)
		return fd;
	unsigned long long marks = 0;
	for (int i = 0; i < nfaults; i++)
		if (faults[i].path[0] != '\0' && path_matches(&faults[i], path))
			marks |= 1ULL << i;
	if (marks != 0 && identity(fd, &on_path[fd].dev, &on_path[fd].ino) != 0)
		marks = 0;
	on_path[fd].entries = marks;
	return fd;
}

// For the calls that report failure as -1 with errno.
#define CHECK(name, type) CHECK_ON(name, type, NULL, -1)
#define CHECK_ON(name, type, path, fd) do { \
	const struct fault *f_ = hit_on(CALL_##name, path, fd); \
	if (f_ != NULL && f_->action == FAIL) { \
		errno = (int)f_->value; \
		return (type)-1; \
	} \
	if (f_ != NULL && f_->action == VALUE) \
		return (type)f_->value; \
} while (0)

// For the calls that move bytes on fd: the count to pass on, or return at
// once.
#define CHECK_COUNT(name, fd, count) do { \
	const struct fault *f_ = hit_on(CALL_##name, NULL, fd); \
	if (f_ != NULL && f_->action == FAIL) { \
		errno = (int)f_->value; \
		return -1; \
	} \
	if (f_ != NULL && f_->action == VALUE) \
		return (ssize_t)f_->value; \
	if (f_ != NULL && f_->action == SHORT) \
		count /= 2; \
} while (0)

static int wants_mode(int flags)
{
	return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

#define OPEN_MODE(flags, mode) do { \
	if (wants_mode(flags)) { \
		va_list ap; \
		va_start(ap, flags); \
		mode = va_arg(ap, mode_t); \
		va_end(ap); \
	} \
} while (0)

// Files.

int open(const char *path, int flags, ...)
{
	mode_t mode = 0;
	OPEN_MODE(flags, mode);
	CHECK_ON(open, int, path, -1);
	return opened(path, NEXT(open)(path, flags, mode));
}

int open64(const char *path, int flags, ...)
{
	mode_t mode = 0;
	OPEN_MODE(flags, mode);
	CHECK_ON(open, int, path, -1);
	return opened(path, NEXT(open64)(path, flags, mode));
}

int __open_2(const char *path, int flags)
{
	CHECK_ON(open, int, path, -1);
	return opened(path, NEXT(__open_2)(path, flags));
}

int __open64_2(const char *path, int flags)
{
	CHECK_ON(open, int, path, -1);
	return opened(path, NEXT(__open64_2)(path, flags));
}

int openat(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	OPEN_MODE(flags, mode);
	CHECK_ON(openat, int, path, -1);
	return opened(path, NEXT(openat)(dirfd, path, flags, mode));
}

int openat64(int dirfd, const char *path, int flags, ...)
{
	mode_t mode = 0;
	OPEN_MODE(flags, mode);
	CHECK_ON(openat, int, path, -1);
	return opened(path, NEXT(openat64)(dirfd, path, flags, mode));
}

int __openat_2(int dirfd, const char *path, int flags)
{
	CHECK_ON(openat, int, path, -1);
	return opened(path, NEXT(__openat_2)(dirfd, path, flags));
}

int __openat64_2(int dirfd, const char *path, int flags)
{
	CHECK_ON(openat, int, path, -1);
	return opened(path, NEXT(__openat64_2)(dirfd, path, flags));
}

// openat2 and fchmodat2 have no function in the C library here: the
// programs reach them through syscall(2), which is interposed for them;
// every other call passes.
long syscall(long number, ...)
{
	va_list ap;
	va_start(ap, number);
	long a[6];
	for (int i = 0; i < 6; i++)
		a[i] = va_arg(ap, long);
	va_end(ap);
	if (number == SYS_openat2) {
		const char *path = (const char *)a[1];
		CHECK_ON(openat2, long, path, -1);
		return opened(path, (int)NEXT(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]));
	}
	if (number == 452) // fchmodat2, which older headers do not name
		CHECK_ON(fchmodat2, long, (const char *)a[1], (int)a[0]);
	return NEXT(syscall)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

ssize_t read(int fd, void *buf, size_t count)
{
	CHECK_COUNT(read, fd, count);
	return NEXT(read)(fd, buf, count);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
	CHECK_COUNT(read, fd, count);
	return NEXT(__read_chk)(fd, buf, count, buflen);
}

ssize_t write(int fd, const void *buf, size_t count)
{
	CHECK_COUNT(write, fd, count);
	return NEXT(write)(fd, buf, count);
}

// A short writev moves half the bytes of all its buffers: the first ones
// whole, and part of the one in which the half falls.
ssize_t writev(int fd, const struct iovec *iov, int iovcnt)
{
	size_t total = 0;
	for (int i = 0; i < iovcnt; i++)
		total += iov[i].iov_len;
	size_t count = total;
	CHECK_COUNT(writev, fd, count);
	if (count == total || iovcnt <= 0 || iovcnt > 64)
		return NEXT(writev)(fd, iov, iovcnt);
	struct iovec part[64];
	int n = 0;
	for (; n < iovcnt && count > 0; n++) {
		part[n] = iov[n];
		if (part[n].iov_len > count)
			part[n].iov_len = count;
		count -= part[n].iov_len;
	}
	return NEXT(writev)(fd, part, n);
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
	CHECK_COUNT(pread, fd, count);
	return NEXT(pread)(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off64_t offset)
{
	CHECK_COUNT(pread, fd, count);
	return NEXT(pread64)(fd, buf, count, offset);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t offset)
{
	CHECK_COUNT(pwrite, fd, count);
	return NEXT(pwrite)(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void *buf, size_t count, off64_t offset)
{
	CHECK_COUNT(pwrite, fd, count);
	return NEXT(pwrite64)(fd, buf, count, offset);
}

off_t lseek(int fd, off_t offset, int whence)
{
	CHECK_ON(lseek, off_t, NULL, fd);
	return NEXT(lseek)(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
	CHECK_ON(lseek, off64_t, NULL, fd);
	return NEXT(lseek64)(fd, offset, whence);
}

int close(int fd)
{
	CHECK_ON(close, int, NULL, fd);
	if (fd >= 0 && fd < MAX_TRACKED_FD)
		on_path[fd].entries = 0;
	return NEXT(close)(fd);
}

int ftruncate(int fd, off_t length)
{
	CHECK_ON(ftruncate, int, NULL, fd);
	return NEXT(ftruncate)(fd, length);
}

int ftruncate64(int fd, off64_t length)
{
	CHECK_ON(ftruncate, int, NULL, fd);
	return NEXT(ftruncate64)(fd, length);
}

int stat(const char *restrict path, struct stat *restrict sb)
{
	CHECK(stat, int);
	return NEXT(stat)(path, sb);
}

int stat64(const char *restrict path, struct stat64 *restrict sb)
{
	CHECK(stat, int);
	return NEXT(stat64)(path, sb);
}

int lstat(const char *restrict path, struct stat *restrict sb)
{
	CHECK(lstat, int);
	return NEXT(lstat)(path, sb);
}

int lstat64(const char *restrict path, struct stat64 *restrict sb)
{
	CHECK(lstat, int);
	return NEXT(lstat64)(path, sb);
}

int fstat(int fd, struct stat *sb)
{
	CHECK_ON(fstat, int, NULL, fd);
	return NEXT(fstat)(fd, sb);
}

int fstat64(int fd, struct stat64 *sb)
{
	CHECK_ON(fstat, int, NULL, fd);
	return NEXT(fstat64)(fd, sb);
}

int fstatat(int dirfd, const char *restrict path, struct stat *restrict sb, int flags)
{
	CHECK(fstatat, int);
	return NEXT(fstatat)(dirfd, path, sb, flags);
}

int fstatat64(int dirfd, const char *restrict path, struct stat64 *restrict sb, int flags)
{
	CHECK(fstatat, int);
	return NEXT(fstatat64)(dirfd, path, sb, flags);
}

int statx(int dirfd, const char *restrict path, int flags, unsigned int mask, struct statx *restrict sb)
{
	CHECK(statx, int);
	return NEXT(statx)(dirfd, path, flags, mask, sb);
}

int fstatfs(int fd, struct statfs *sb)
{
	CHECK(fstatfs, int);
	return NEXT(fstatfs)(fd, sb);
}

int fstatfs64(int fd, struct statfs64 *sb)
{
	CHECK(fstatfs, int);
	return NEXT(fstatfs64)(fd, sb);
}

int statfs(const char *path, struct statfs *sb)
{
	CHECK(statfs, int);
	return NEXT(statfs)(path, sb);
}

int statfs64(const char *path, struct statfs64 *sb)
{
	CHECK(statfs, int);
	return NEXT(statfs64)(path, sb);
}

static int mmap_fails(void)
{
	const struct fault *f = hit(CALL_mmap);
	if (f != NULL)
		errno = (int)f->value;
	return f != NULL;
}

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset)
{
	if (mmap_fails())
		return MAP_FAILED;
	return NEXT(mmap)(addr, len, prot, flags, fd, offset);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t offset)
{
	if (mmap_fails())
		return MAP_FAILED;
	return NEXT(mmap64)(addr, len, prot, flags, fd, offset);
}

int munmap(void *addr, size_t len)
{
	CHECK(munmap, int);
	return NEXT(munmap)(addr, len);
}

int unlink(const char *path)
{
	CHECK(unlink, int);
	return NEXT(unlink)(path);
}

int unlinkat(int dirfd, const char *path, int flags)
{
	CHECK(unlinkat, int);
	return NEXT(unlinkat)(dirfd, path, flags);
}

int rmdir(const char *path)
{
	CHECK(rmdir, int);
	return NEXT(rmdir)(path);
}

int rename(const char *from, const char *to)
{
	CHECK(rename, int);
	return NEXT(rename)(from, to);
}

int renameat(int fromfd, const char *from, int tofd, const char *to)
{
	CHECK(renameat, int);
	return NEXT(renameat)(fromfd, from, tofd, to);
}

int link(const char *from, const char *to)
{
	CHECK(link, int);
	return NEXT(link)(from, to);
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags)
{
	CHECK(linkat, int);
	return NEXT(linkat)(fromfd, from, tofd, to, flags);
}

int mkdir(const char *path, mode_t mode)
{
	CHECK(mkdir, int);
	return NEXT(mkdir)(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode)
{
	CHECK(mkdirat, int);
	return NEXT(mkdirat)(dirfd, path, mode);
}

int chown(const char *path, uid_t uid, gid_t gid)
{
	CHECK(chown, int);
	return NEXT(chown)(path, uid, gid);
}

int lchown(const char *path, uid_t uid, gid_t gid)
{
	CHECK(lchown, int);
	return NEXT(lchown)(path, uid, gid);
}

int fchown(int fd, uid_t uid, gid_t gid)
{
	CHECK(fchown, int);
	return NEXT(fchown)(fd, uid, gid);
}

int fchownat(int dirfd, const char *path, uid_t uid, gid_t gid, int flags)
{
	CHECK(fchownat, int);
	return NEXT(fchownat)(dirfd, path, uid, gid, flags);
}

int chmod(const char *path, mode_t mode)
{
	CHECK(chmod, int);
	return NEXT(chmod)(path, mode);
}

int fchmod(int fd, mode_t mode)
{
	CHECK(fchmod, int);
	return NEXT(fchmod)(fd, mode);
}

int fchmodat(int dirfd, const char *path, mode_t mode, int flags)
{
	CHECK(fchmodat, int);
	return NEXT(fchmodat)(dirfd, path, mode, flags);
}

int utimes(const char *path, const struct timeval times[2])
{
	CHECK(utimes, int);
	return NEXT(utimes)(path, times);
}

int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags)
{
	CHECK(utimensat, int);
	return NEXT(utimensat)(dirfd, path, times, flags);
}

int futimens(int fd, const struct timespec times[2])
{
	CHECK(futimens, int);
	return NEXT(futimens)(fd, times);
}

int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	if (request == FICLONE)
		CHECK(ficlone, int);
	else
		CHECK(ioctl, int);
	return NEXT(ioctl)(fd, request, arg);
}

ssize_t copy_file_range(int fd_in, off_t *off_in, int fd_out, off_t *off_out, size_t count,
			unsigned int flags)
{
	CHECK_COUNT(copy_file_range, fd_out, count);
	return NEXT(copy_file_range)(fd_in, off_in, fd_out, off_out, count, flags);
}

int fcntl(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	CHECK_ON(fcntl, int, NULL, fd);
	return NEXT(fcntl)(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
	va_list ap;
	va_start(ap, cmd);
	void *arg = va_arg(ap, void *);
	va_end(ap);
	CHECK_ON(fcntl, int, NULL, fd);
	return NEXT(fcntl64)(fd, cmd, arg);
}

static int piped(int result, const int fds[2])
{
	if (result == 0) {
		opened("(pipe)", fds[0]);
		opened("(pipe)", fds[1]);
	}
	return result;
}

int pipe(int fds[2])
{
	CHECK(pipe, int);
	return piped(NEXT(pipe)(fds), fds);
}

int pipe2(int fds[2], int flags)
{
	CHECK(pipe2, int);
	return piped(NEXT(pipe2)(fds, flags), fds);
}

int flock(int fd, int operation)
{
	CHECK(flock, int);
	return NEXT(flock)(fd, operation);
}

ssize_t getrandom(void *buf, size_t count, unsigned int flags)
{
	CHECK_COUNT(getrandom, -1, count);
	return NEXT(getrandom)(buf, count, flags);
}

// Processes.

pid_t fork(void)
{
	CHECK(fork, pid_t);
	return NEXT(fork)();
}

pid_t wait(int *status)
{
	CHECK(wait, pid_t);
	return NEXT(wait)(status);
}

pid_t waitpid(pid_t pid, int *status, int options)
{
	CHECK(waitpid, pid_t);
	return NEXT(waitpid)(pid, status, options);
}

int kill(pid_t pid, int sig)
{
	CHECK(kill, int);
	return NEXT(kill)(pid, sig);
}

int daemon(int nochdir, int noclose)
{
	CHECK(daemon, int);
	return NEXT(daemon)(nochdir, noclose);
}

// The environment handed on by the exec functions: env less FAULTS, FAULTS_*
// and LD_PRELOAD. The caller frees the array (when exec returns).
static int drops(const char *entry)
{
	return strncmp(entry, "FAULTS=", 7) == 0 || strncmp(entry, "FAULTS_", 7) == 0 ||
	    strncmp(entry, "LD_PRELOAD=", 11) == 0;
}

static char **handed_env(char *const env[])
{
	if (keep_exec || env == NULL)
		return (char **)env;
	size_t n = 0;
	while (env[n] != NULL)
		n++;
	char **out = malloc((n + 1) * sizeof *out);
	if (out == NULL)
		return (char **)env;
	size_t k = 0;
	for (size_t i = 0; i < n; i++)
		if (!drops(env[i]))
			out[k++] = env[i];
	out[k] = NULL;
	return out;
}

static int after_exec(char **handed, char *const env[])
{
	int saved = errno;
	if (handed != (char **)env)
		free(handed);
	errno = saved;
	return -1;
}

static int exec_file(const char *path, char *const argv[], char *const env[])
{
	char **handed = handed_env(env);
	NEXT(execve)(path, argv, handed);
	return after_exec(handed, env);
}

static int exec_search(const char *file, char *const argv[], char *const env[])
{
	char **handed = handed_env(env);
	NEXT(execvpe)(file, argv, handed);
	return after_exec(handed, env);
}

int execve(const char *path, char *const argv[], char *const env[])
{
	CHECK(execve, int);
	return exec_file(path, argv, env);
}

int execv(const char *path, char *const argv[])
{
	CHECK(execv, int);
	return exec_file(path, argv, environ);
}

int execvp(const char *file, char *const argv[])
{
	CHECK(execvp, int);
	return exec_search(file, argv, environ);
}

int execvpe(const char *file, char *const argv[], char *const env[])
{
	CHECK(execvpe, int);
	return exec_search(file, argv, env);
}

// The list forms: the arguments gathered into a vector on the stack.
#define GATHER(first, argv, ap) \
	size_t n_ = 1; \
	va_start(ap, first); \
	while (va_arg(ap, char *) != NULL) \
		n_++; \
	va_end(ap); \
	char *argv[n_ + 1]; \
	argv[0] = (char *)first; \
	va_start(ap, first); \
	for (size_t i_ = 1; i_ <= n_; i_++) \
		argv[i_] = va_arg(ap, char *)

int execl(const char *path, const char *arg, ...)
{
	CHECK(execl, int);
	va_list ap;
	GATHER(arg, argv, ap);
	va_end(ap);
	return exec_file(path, argv, environ);
}

int execlp(const char *file, const char *arg, ...)
{
	CHECK(execlp, int);
	va_list ap;
	GATHER(arg, argv, ap);
	va_end(ap);
	return exec_search(file, argv, environ);
}

int execle(const char *path, const char *arg, ...)
{
	CHECK(execle, int);
	va_list ap;
	GATHER(arg, argv, ap);
	char *const *env = va_arg(ap, char *const *);
	va_end(ap);
	return exec_file(path, argv, env);
}

// Signals.

int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
	CHECK(sigprocmask, int);
	return NEXT(sigprocmask)(how, set, old);
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old)
{
	const struct fault *f = hit(CALL_pthread_sigmask);
	if (f != NULL)
		return (int)f->value;
	return NEXT(pthread_sigmask)(how, set, old);
}

sighandler_t signal(int sig, sighandler_t handler)
{
	const struct fault *f = hit(CALL_signal);
	if (f != NULL) {
		errno = (int)f->value;
		return SIG_ERR;
	}
	return NEXT(signal)(sig, handler);
}

int sigaction(int sig, const struct sigaction *restrict act, struct sigaction *restrict old)
{
	CHECK(sigaction, int);
	return NEXT(sigaction)(sig, act, old);
}

int signalfd(int fd, const sigset_t *mask, int flags)
{
	CHECK(signalfd, int);
	return NEXT(signalfd)(fd, mask, flags);
}

int ppoll(struct pollfd *fds, nfds_t nfds, const struct timespec *timeout, const sigset_t *mask)
{
	CHECK(ppoll, int);
	return NEXT(ppoll)(fds, nfds, timeout, mask);
}

int sigwait(const sigset_t *restrict set, int *restrict sig)
{
	const struct fault *f = hit(CALL_sigwait);
	if (f != NULL && f->action == VALUE) {
		*sig = (int)f->value;
		return 0;
	}
	if (f != NULL)
		return (int)f->value;
	return NEXT(sigwait)(set, sig);
}

// The signal that an "=V" entry makes sigwaitinfo or sigtimedwait report.
static int taken_signal(const struct fault *f, siginfo_t *info)
{
	if (info != NULL) {
		memset(info, 0, sizeof *info);
		info->si_signo = (int)f->value;
	}
	return (int)f->value;
}

int sigwaitinfo(const sigset_t *restrict set, siginfo_t *restrict info)
{
	const struct fault *f = hit(CALL_sigwaitinfo);
	if (f != NULL && f->action == VALUE)
		return taken_signal(f, info);
	if (f != NULL) {
		errno = (int)f->value;
		return -1;
	}
	return NEXT(sigwaitinfo)(set, info);
}

int sigtimedwait(const sigset_t *restrict set, siginfo_t *restrict info, const struct timespec *restrict timeout)
{
	const struct fault *f = hit(CALL_sigtimedwait);
	if (f != NULL && f->action == VALUE)
		return taken_signal(f, info);
	if (f != NULL) {
		errno = (int)f->value;
		return -1;
	}
	return NEXT(sigtimedwait)(set, info, timeout);
}

// Credentials.

int setgid(gid_t gid)
{
	CHECK(setgid, int);
	return NEXT(setgid)(gid);
}

int setuid(uid_t uid)
{
	CHECK(setuid, int);
	return NEXT(setuid)(uid);
}

int setegid(gid_t gid)
{
	CHECK(setegid, int);
	return NEXT(setegid)(gid);
}

int seteuid(uid_t uid)
{
	CHECK(seteuid, int);
	return NEXT(seteuid)(uid);
}

int setresgid(gid_t r, gid_t e, gid_t s)
{
	CHECK(setresgid, int);
	return NEXT(setresgid)(r, e, s);
}

int setresuid(uid_t r, uid_t e, uid_t s)
{
	CHECK(setresuid, int);
	return NEXT(setresuid)(r, e, s);
}

int getresgid(gid_t *r, gid_t *e, gid_t *s)
{
	CHECK(getresgid, int);
	return NEXT(getresgid)(r, e, s);
}

int getresuid(uid_t *r, uid_t *e, uid_t *s)
{
	CHECK(getresuid, int);
	return NEXT(getresuid)(r, e, s);
}

int initgroups(const char *user, gid_t group)
{
	CHECK(initgroups, int);
	return NEXT(initgroups)(user, group);
}

int setgroups(size_t n, const gid_t *groups)
{
	CHECK(setgroups, int);
	return NEXT(setgroups)(n, groups);
}
