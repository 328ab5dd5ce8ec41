// The supervisor: one child at a time, and one wait, in which every signal
// and the end of the restart pause is an event.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"
#include "oom_protect.h"
#include "pidfile.h"
#include "setproctitle.h"

namespace {

// SIGCHLD must not be ignored, or children would be collected unasked and
// waitpid would fail; the handler never runs, since the signal stays blocked.
void noop_handler(int) {}

enum class event {
	TERMINATE, ///< SIGTERM
	CHILD,	   ///< SIGCHLD
	HANGUP,	   ///< SIGHUP, under -o: reopen the log
	OUTPUT,	   ///< SIGIO: the pipe holds output
	DEADLINE,  ///< the restart pause is over
	FAILED,	   ///< the wait failed, or brought another signal (reported)
};

timespec deadline_after(unsigned seconds)
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	t.tv_sec += static_cast<time_t>(seconds);
	return t;
}

// The time left until deadline; false once it has come.
bool time_left(const timespec &deadline, timespec &left)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	left.tv_sec = deadline.tv_sec - now.tv_sec;
	left.tv_nsec = deadline.tv_nsec - now.tv_nsec;
	if (left.tv_nsec < 0) {
		left.tv_nsec += 1000000000L;
		left.tv_sec--;
	}
	return left.tv_sec > 0 || (left.tv_sec == 0 && left.tv_nsec > 0);
}

/// The next signal of wait_set, or DEADLINE once deadline (CLOCK_MONOTONIC)
/// has come; without a deadline the wait has no end.
event next_event(const sigset_t &wait_set, const timespec *deadline)
{
	int signo = 0;
	int error = 0;
	if (deadline == nullptr) {
		error = sigwait(&wait_set, &signo);
	} else {
		timespec left;
		do {
			if (!time_left(*deadline, left))
				return event::DEADLINE;
			signo = sigtimedwait(&wait_set, nullptr, &left);
		} while (signo == -1 && errno == EINTR);
		if (signo == -1 && errno == EAGAIN)
			return event::DEADLINE;
		if (signo == -1)
			error = errno;
	}
	if (error != 0) {
		warnc(error, "sigwaitinfo");
		return event::FAILED;
	}
	switch (signo) {
	case SIGTERM:
		return event::TERMINATE;
	case SIGCHLD:
		return event::CHILD;
	case SIGHUP:
		return event::HANGUP;
	case SIGIO:
		return event::OUTPUT;
	default:
		warnx("sigwaitinfo: invalid signal: %d", signo);
		return event::FAILED;
	}
}

/// Everything the supervisor holds that its end gives up: the output still
/// in the pipe, then the pidfiles, the supervisor's own last. Exits with
/// status, after reporting fork_error when a fork failed.
[[noreturn]] void end_supervision(const settings &s, pidfh *pidfile_handle, pidfh *supervisor_pidfile,
				  relay &r, int status, int fork_error)
{
	relay_finish(s, r);
	pidfile_remove(pidfile_handle);
	pidfile_remove(supervisor_pidfile);
	if (fork_error != 0)
		errc(status, fork_error, "fork");
	exit(status);
}

} // namespace

void supervise_command(const settings &s, pidfh *pidfile_handle, pidfh *supervisor_pidfile, relay &r)
{
	if (signal(SIGTERM, SIG_DFL) == SIG_ERR || signal(SIGCHLD, noop_handler) == SIG_ERR)
		err(1, "signal");

	sigset_t wait_set, saved_mask;
	sigemptyset(&wait_set);
	sigaddset(&wait_set, SIGTERM);
	sigaddset(&wait_set, SIGCHLD);
	if (s.log_path != nullptr)
		sigaddset(&wait_set, SIGHUP);
	if (s.captures())
		sigaddset(&wait_set, SIGIO);
	if (sigprocmask(SIG_SETMASK, &wait_set, &saved_mask) == -1)
		err(1, "sigprocmask");

	oom_protect();
	if (s.captures())
		relay_start(s, r);
	pidfile_write(supervisor_pidfile);
	if (s.title != nullptr)
		setproctitle("-%s", s.title);

	// Forks the next child, which becomes the command.
	auto start_child = [&]() {
		pid_t pid = fork();
		if (pid == -1)
			end_supervision(s, pidfile_handle, supervisor_pidfile, r, 1, errno);
		if (pid == 0) {
			oom_restore();
			if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) == -1)
				err(1, "sigprocmask");
			if (s.captures())
				relay_attach(s, r);
			launch_command(s, pidfile_handle);
		}
		if (s.title == nullptr)
			setproctitle("%s[%d]", s.command[0], static_cast<int>(pid));
		return pid;
	};

	// child_pid 0: no child runs, the restart pause lasts until restart_at.
	pid_t child_pid = start_child();
	bool terminating = false;
	timespec restart_at = {};
	for (;;) {
		bool pausing = child_pid == 0;
		switch (next_event(wait_set, pausing ? &restart_at : nullptr)) {
		case event::TERMINATE:
			// In the pause there is no child: the supervision ends at once.
			if (pausing)
				end_supervision(s, pidfile_handle, supervisor_pidfile, r, 0, 0);
			if (kill(child_pid, SIGTERM) == -1) {
				warn("kill");
				end_supervision(s, pidfile_handle, supervisor_pidfile, r, 0, 0);
			}
			terminating = true;
			break;
		case event::CHILD: {
			if (pausing)
				break;
			pid_t collected = waitpid(child_pid, nullptr, WNOHANG);
			if (collected == -1) {
				warn("waitpid");
				end_supervision(s, pidfile_handle, supervisor_pidfile, r, 0, 0);
			}
			// 0: the child stopped or continued, or someone else sent the
			// signal. It still exists, so no other may be started yet.
			if (collected != child_pid)
				break;
			if (terminating || !s.restart)
				end_supervision(s, pidfile_handle, supervisor_pidfile, r, 0, 0);
			relay_finish(s, r);
			child_pid = 0;
			restart_at = deadline_after(s.restart_delay);
			break;
		}
		case event::HANGUP:
			relay_reopen(s, r);
			break;
		case event::OUTPUT:
			relay_copy(s, r);
			break;
		case event::DEADLINE:
			child_pid = start_child();
			terminating = false;
			break;
		case event::FAILED:
			end_supervision(s, pidfile_handle, supervisor_pidfile, r, 0, 0);
		}
	}
}
