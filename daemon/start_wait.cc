// --wait and --ready: the process the caller started learns how the start
// went before it returns, and tells a service manager that waits on it.
//
// The detached process holds the write end of a close-on-exec pipe. What
// it writes there is the failure's message, which the caller copies to its
// standard error; a NUL byte says the command started (or is ready). The
// end of the pipe without a NUL is a failure, but for the detached process
// that becomes the command itself: its exec closes the pipe, and that is
// the start.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"

namespace {

constexpr char STARTED = '\0';

// The kernel's flag of a process that has begun to exit (stat's ninth
// field).
constexpr unsigned long PF_EXITING = 0x4;

// Tells the service manager at path that the service is ready, and that
// pid is its main process. A name beginning with '@' is an abstract one.
void tell_manager(const char *path, pid_t pid)
{
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	size_t len = strlen(path);
	if ((path[0] != '/' && path[0] != '@') || len >= sizeof addr.sun_path) {
		warnx("NOTIFY_SOCKET %s: not a socket's name", path);
		return;
	}
	memcpy(addr.sun_path, path, len);
	if (path[0] == '@')
		addr.sun_path[0] = '\0';
	char message[64];
	int n = snprintf(message, sizeof message, "READY=1\nMAINPID=%d\n", static_cast<int>(pid));
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd == -1 ||
	    sendto(fd, message, static_cast<size_t>(n), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&addr),
		   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len)) == -1)
		warn("NOTIFY_SOCKET %s", path);
	if (fd != -1)
		close(fd);
}

// The caller's side: copies the messages that come to standard error until
// the start is told or the pipe ends. A failed start has ended its
// supervision by then; the detached process is collected before the exit.
// The signals in stops, blocked, are relayed to the detached process as
// SIGTERM, which stops the start: the caller then ends with it.
[[noreturn]] void wait_for_start(const settings &s, int fd, pid_t pid, const char *manager, const sigset_t &stops)
{
	char buf[4096];
	bool told = false;
	bool said = false;
	// A standard error that no one reads fails the write, rather than
	// ending the caller before the start has.
	signal(SIGPIPE, SIG_IGN);
	pollfd fds[2] = {{fd, POLLIN, 0}, {signalfd(-1, &stops, SFD_CLOEXEC), POLLIN, 0}};
	// Without the descriptor, the signals act as they did before.
	if (fds[1].fd == -1)
		sigprocmask(SIG_UNBLOCK, &stops, nullptr);
	for (;;) {
		if (poll(fds, 2, -1) == -1 && errno != EINTR)
			break;
		signalfd_siginfo info;
		if ((fds[1].revents & POLLIN) != 0 && read(fds[1].fd, &info, sizeof info) > 0)
			kill(pid, SIGTERM);
		if ((fds[0].revents & (POLLIN | POLLHUP)) == 0)
			continue;
		ssize_t n = read(fd, buf, sizeof buf);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		const char *mark = static_cast<const char *>(memchr(buf, STARTED, static_cast<size_t>(n)));
		size_t len = mark != nullptr ? static_cast<size_t>(mark - buf) : static_cast<size_t>(n);
		// A standard error that takes nothing must not keep the caller
		// from the end of the start.
		if (len > 0)
			(void)!write(STDERR_FILENO, buf, len);
		said = said || len > 0;
		if (mark != nullptr) {
			told = true;
			break;
		}
	}
	if (!told && (said || s.supervised())) {
		if (!said)
			warnx("%s: the supervisor ended before the command started", s.command[0]);
		while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR)
			continue;
		exit(1);
	}
	// The pipe closed at the command's exec, or with the detached
	// process before it.
	if (!told && process_exiting(pid)) {
		int status = 0;
		while (waitpid(pid, &status, 0) == -1 && errno == EINTR)
			continue;
		if (WIFSIGNALED(status))
			errx(1, "%s: killed by signal %d before it started", s.command[0], WTERMSIG(status));
	}
	if (manager != nullptr)
		tell_manager(manager, pid);
	exit(0);
}

// What daemon(3) does in the detached process: a new session, / as the
// working directory unless kept, the standard streams on /dev/null unless
// kept. 0, or -1 with errno.
int leave_caller(const settings &s)
{
	if (setsid() == -1 || (s.keep_directory == 0 && chdir("/") == -1))
		return -1;
	if (s.keep_streams != 0)
		return 0;
	int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
	struct stat st;
	if (fd == -1 || fstat(fd, &st) == -1)
		return -1;
	if (!S_ISCHR(st.st_mode)) {
		errno = ENODEV;
		return -1;
	}
	for (int std_fd = STDIN_FILENO; std_fd <= STDERR_FILENO; std_fd++)
		if (dup2(fd, std_fd) == -1)
			return -1;
	close(fd);
	return 0;
}

// Gives up what was taken before ending the process as a failed detach.
[[noreturn]] void fail_detach(const settings &s, held &h)
{
	release_and_exit(s, h, 1, errno, nullptr);
}

} // namespace

bool process_exiting(pid_t pid)
{
	char path[32];
	snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	// The name in parentheses may hold anything: the fields follow its
	// last ')'.
	char buf[512];
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = '\0';
	const char *fields = strrchr(buf, ')');
	char state = '\0';
	unsigned long flags = 0;
	if (fields == nullptr || sscanf(fields + 1, " %c %*d %*d %*d %*d %*d %lu", &state, &flags) != 2)
		return false;
	return state == 'Z' || state == 'X' || (flags & PF_EXITING) != 0;
}

void detach_and_wait(const settings &s, held &h)
{
	// The manager waits for the caller; the command does not see its
	// socket (under notify it gets the supervisor's own).
	const char *manager = getenv("NOTIFY_SOCKET");
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		fail_detach(s, h);
	// SIGTERM, and SIGINT unless the caller ignores it, stop the start
	// that the caller waits for: blocked from before the fork, so that
	// none ends the caller alone.
	sigset_t stops, caller_mask;
	sigemptyset(&stops);
	sigaddset(&stops, SIGTERM);
	struct sigaction interrupt;
	if (sigaction(SIGINT, nullptr, &interrupt) == 0 && interrupt.sa_handler != SIG_IGN)
		sigaddset(&stops, SIGINT);
	if (sigprocmask(SIG_BLOCK, &stops, &caller_mask) == -1)
		fail_detach(s, h);
	pid_t pid = fork();
	if (pid == -1)
		fail_detach(s, h);
	if (pid > 0) {
		close(fds[1]);
		wait_for_start(s, fds[0], pid, manager, stops);
	}
	close(fds[0]);
	unsetenv("NOTIFY_SOCKET");
	h.status_fd = fds[1];
	set_message_fd(h.status_fd);
	if (sigprocmask(SIG_SETMASK, &caller_mask, nullptr) == -1 || leave_caller(s) == -1)
		fail_detach(s, h);
}

void tell_started(held &h)
{
	if (h.status_fd == -1)
		return;
	set_message_fd(STDERR_FILENO);
	(void)!write(h.status_fd, &STARTED, 1);
	close(h.status_fd);
	h.status_fd = -1;
}
