// A small program for the tests of the fault-injection library: makes the
// calls named by its arguments, in order, and prints one line for each:
// "NAME RESULT" or "NAME -1 ERRNAME". Its output goes through stdio, whose
// writes the library does not see.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static void report(const char *name, long result)
{
	if (result < 0)
		printf("%s %ld %s\n", name, result, strerrorname_np(errno));
	else
		printf("%s %ld\n", name, result);
	fflush(stdout);
}

static long do_write(void)
{
	int fd = open("/dev/null", O_WRONLY);
	long n = write(fd, "0123456789", 10);
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

static long do_read(void)
{
	char buf[10];
	int fd = open("/dev/zero", O_RDONLY);
	long n = read(fd, buf, sizeof buf);
	int saved = errno;
	close(fd);
	errno = saved;
	return n;
}

// Copies 10 bytes between two new files in the working directory, by
// copy_file_range or (clone true) by the FICLONE ioctl.
static long do_copy(int clone)
{
	int in = open("probe.in", O_RDWR | O_CREAT | O_TRUNC, 0600);
	int out = open("probe.out", O_RDWR | O_CREAT | O_TRUNC, 0600);
	long n = -1;
	if (in >= 0 && out >= 0 && pwrite(in, "0123456789", 10, 0) == 10) {
		errno = 0;
		n = clone ? ioctl(out, FICLONE, in) : copy_file_range(in, NULL, out, NULL, 10, 0);
	}
	int saved = errno;
	close(in);
	close(out);
	unlink("probe.in");
	unlink("probe.out");
	errno = saved;
	return n;
}

// Waits for SIGUSR1, sent to itself, with sigwait or sigwaitinfo: prints the
// signal number taken.
static long do_sigwait(int with_info)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigprocmask(SIG_BLOCK, &set, NULL);
	raise(SIGUSR1);
	if (with_info)
		return sigwaitinfo(&set, NULL);
	int sig = 0;
	int e = sigwait(&set, &sig);
	if (e != 0) {
		errno = e;
		return -1;
	}
	return sig;
}

// Opens /dev/null and closes it by close_range, which the library does not
// see; then writes to /dev/zero opened by stdio (an open it does not see
// either), which takes the same descriptor number.
static long do_reuse(void)
{
	int fd = open("/dev/null", O_WRONLY);
	if (fd < 0 || close_range((unsigned)fd, (unsigned)fd, 0) != 0)
		return -1;
	FILE *f = fopen("/dev/zero", "w");
	if (f == NULL)
		return -1;
	long n = fileno(f) == fd ? write(fd, "0123456789", 10) : -2;
	int saved = errno;
	fclose(f);
	errno = saved;
	return n;
}

// Forks a child that writes once; the parent waits for it.
static long do_fork(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		report("child-write", do_write());
		_exit(0);
	}
	if (pid > 0)
		waitpid(pid, NULL, 0);
	return pid < 0 ? -1 : 0;
}

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		const char *op = argv[i];
		struct stat sb;
		char buf[16];
		errno = 0;
		if (strcmp(op, "write") == 0)
			report(op, do_write());
		else if (strcmp(op, "reuse") == 0)
			report(op, do_reuse());
		else if (strcmp(op, "read") == 0)
			report(op, do_read());
		else if (strcmp(op, "copy_file_range") == 0)
			report(op, do_copy(0));
		else if (strcmp(op, "ficlone") == 0)
			report(op, do_copy(1));
		else if (strcmp(op, "open") == 0) {
			int fd = open("/dev/null", O_RDONLY);
			report(op, fd < 0 ? -1 : 0);
			if (fd >= 0)
				close(fd);
		} else if (strcmp(op, "openat2") == 0) {
			// openat2 has no function in the C library: through syscall(2).
			struct open_how how = {.flags = O_RDONLY};
			int fd = (int)syscall(SYS_openat2, AT_FDCWD, "/dev/null", &how, sizeof how);
			report(op, fd < 0 ? -1 : 0);
			if (fd >= 0)
				close(fd);
		} else if (strcmp(op, "syscall") == 0)
			// Another call through syscall(2) passes with its arguments.
			report(op, syscall(SYS_getpgid, (pid_t)0) == getpgid(0) ? 0 : -2);
		else if (strcmp(op, "creat") == 0) {
			// open with a mode: the mode must reach the file.
			int fd = open("probe.new", O_WRONLY | O_CREAT | O_EXCL, 0640);
			report(op, fd < 0 ? -1 : 0);
			if (fd >= 0) {
				fstat(fd, &sb);
				printf("mode %o\n", (unsigned)(sb.st_mode & 07777));
				close(fd);
				unlink("probe.new");
			}
		} else if (strcmp(op, "pipe") == 0) {
			// A pipe, then a descriptor operation on each end.
			int fds[2];
			int r = pipe2(fds, O_CLOEXEC);
			report(op, r);
			if (r == 0) {
				report("fcntl", fcntl(fds[0], F_GETFL));
				report("fcntl", fcntl(fds[1], F_GETFL) < 0 ? -1 : 0);
				close(fds[0]);
				close(fds[1]);
			}
		} else if (strcmp(op, "stat") == 0)
			report(op, stat("/", &sb));
		else if (strcmp(op, "fstat") == 0)
			report(op, fstat(0, &sb));
		else if (strcmp(op, "statx") == 0) {
			struct statx sx;
			report(op, statx(AT_FDCWD, "/", 0, STATX_BASIC_STATS, &sx));
		} else if (strcmp(op, "lseek") == 0) {
			int fd = open("/dev/zero", O_RDONLY);
			report(op, lseek(fd, 0, SEEK_SET));
			close(fd);
		} else if (strcmp(op, "mmap") == 0) {
			void *p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			report(op, p == MAP_FAILED ? -1 : 0);
			if (p != MAP_FAILED)
				munmap(p, 4096);
		} else if (strcmp(op, "fchown") == 0)
			report(op, fchown(0, (uid_t)-1, (gid_t)-1));
		else if (strcmp(op, "signal") == 0)
			report(op, signal(SIGUSR2, SIG_IGN) == SIG_ERR ? -1 : 0);
		else if (strcmp(op, "sigwait") == 0)
			report(op, do_sigwait(0));
		else if (strcmp(op, "sigwaitinfo") == 0)
			report(op, do_sigwait(1));
		else if (strcmp(op, "getrandom") == 0)
			report(op, getrandom(buf, sizeof buf, 0));
		else if (strcmp(op, "fork") == 0)
			report(op, do_fork());
		else if (strcmp(op, "exec") == 0) {
			// What the started program sees of the library's variables.
			execlp("sh", "sh", "-c", "echo exec FAULTS=${FAULTS-unset} LD_PRELOAD=${LD_PRELOAD-unset}", (char *)NULL);
			report(op, -1);
		} else {
			fprintf(stderr, "faultprobe: unknown call %s\n", op);
			return 2;
		}
	}
	return 0;
}
