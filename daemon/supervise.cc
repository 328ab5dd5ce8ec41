// The supervisor: one child at a time, SIGTERM and SIGCHLD taken with sigwait.
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"
#include "errno_keeper.h"
#include "oom_protect.h"
#include "pidfile.h"
#include "setproctitle.h"

namespace {

// SIGCHLD must not be ignored, or children would be collected unasked and
// waitpid would fail; the handler never runs, since the signal stays blocked.
void noop_handler(int) {}

/// Waits for the signals of wait_set until child_pid has ended, relaying each
/// SIGTERM to it and then setting terminating. True once the child is
/// collected; false, after a warning, when a wait, the relay or the
/// collection fails.
bool watch_child(pid_t child_pid, const sigset_t &wait_set, bool &terminating)
{
	for (;;) {
		int signo;
		int error = sigwait(&wait_set, &signo);
		if (error != 0) {
			warnc(error, "sigwaitinfo");
			return false;
		}
		switch (signo) {
		case SIGTERM:
			if (kill(child_pid, SIGTERM) == -1) {
				warn("kill");
				return false;
			}
			terminating = true;
			break;
		case SIGCHLD: {
			pid_t collected = waitpid(child_pid, nullptr, WNOHANG);
			if (collected == -1) {
				warn("waitpid");
				return false;
			}
			// 0: the child stopped or continued, or someone else sent the
			// signal. It still exists, so no other may be started yet.
			if (collected == child_pid)
				return true;
			break;
		}
		default:
			warnx("sigwaitinfo: invalid signal: %d", signo);
			return false;
		}
	}
}

} // namespace

void supervise_command(const settings &s, pidfh *pidfile_handle)
{
	if (signal(SIGTERM, SIG_DFL) == SIG_ERR || signal(SIGCHLD, noop_handler) == SIG_ERR)
		err(1, "signal");

	sigset_t wait_set, saved_mask;
	sigemptyset(&wait_set);
	sigaddset(&wait_set, SIGTERM);
	sigaddset(&wait_set, SIGCHLD);
	if (sigprocmask(SIG_SETMASK, &wait_set, &saved_mask) == -1)
		err(1, "sigprocmask");

	oom_protect();

	for (;;) {
		pid_t child_pid = fork();
		if (child_pid == -1) {
			{
				const errno_keeper kept;
				pidfile_remove(pidfile_handle);
			}
			err(1, "fork");
		}
		if (child_pid == 0) {
			oom_restore();
			if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) == -1)
				err(1, "sigprocmask");
			launch_command(s, pidfile_handle);
		}
		setproctitle("%s[%d]", s.command[0], static_cast<int>(child_pid));
		bool terminating = false;

		if (!watch_child(child_pid, wait_set, terminating) || terminating || !s.restart)
			break;
		// SIGTERM and SIGCHLD stay blocked meanwhile; whatever comes is taken
		// once the next child runs.
		sleep(1);
	}
	pidfile_remove(pidfile_handle);
	exit(0);
}
