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
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"

namespace {

constexpr char STARTED = '\0';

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
[[noreturn]] void wait_for_start(const settings &s, int fd, pid_t pid, const char *manager)
{
	char buf[4096];
	bool told = false;
	bool said = false;
	for (;;) {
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

void detach_and_wait(const settings &s, held &h)
{
	// The manager waits for the caller; the command does not see its
	// socket (under notify it gets the supervisor's own).
	const char *manager = getenv("NOTIFY_SOCKET");
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		fail_detach(s, h);
	pid_t pid = fork();
	if (pid == -1)
		fail_detach(s, h);
	if (pid > 0) {
		close(fds[1]);
		wait_for_start(s, fds[0], pid, manager);
	}
	close(fds[0]);
	unsetenv("NOTIFY_SOCKET");
	h.status_fd = fds[1];
	set_message_fd(h.status_fd);
	if (leave_caller(s) == -1)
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
