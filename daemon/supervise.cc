// The supervisor: one child at a time, watched in one loop over descriptors:
// the signals through a signal descriptor, the command's output, the
// logger's socket while messages wait for it, and the restart pause as the
// deadline of the wait.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon.h"
#include "deadline.h"
#include "diagnostics.h"
#include "oom_protect.h"
#include "pidfile.h"
#include "setproctitle.h"

namespace {

enum class state {
	STARTING, ///< the caller waits for the first child's exec (--wait)
	READYING, ///< a child runs; its readiness is awaited until ready_at (--ready)
	RUNNING,  ///< a child runs
	PAUSING,  ///< no child runs; the next starts at restart_at
	STOPPING, ///< SIGTERM was relayed; the supervision ends with the child
	DROPPING, ///< a restart that was not ready is stopped; the next run follows its end
};

enum class event {
	TERMINATE,   ///< SIGTERM; SIGINT and SIGQUIT while output is captured
	CHILD_ENDED, ///< the child was collected
	HANGUP,	     ///< SIGHUP under -o: reopen the log
	DEADLINE,    ///< the restart pause is over
	STARTED,     ///< the first child's exec succeeded
	READY,	     ///< the child said it is ready
	UNREADY,     ///< the child closed --ready's descriptor without saying so
	NOT_READY,   ///< ready_at came first
	NONE,	     ///< nothing that changes the state
};

// Signals whose default action ends a process and that a supervisor which
// reads the command's output must outlive: ignored, and not passed on.
// Those of a fault (SIGSEGV and the like) are ignored only as another
// process sends them: the kernel still ends a process that faults.
constexpr int STRAY_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR,
				 SIGXCPU, SIGXFSZ, SIGIO,   SIGPIPE,   SIGSTKFLT, SIGABRT,
				 SIGBUS,  SIGFPE,  SIGILL,  SIGSEGV,   SIGSYS,    SIGTRAP};

// How the supervisor takes signals, and what the command gets back.
struct signal_setup {
	sigset_t caller_mask;	 ///< the mask daemon was started with
	sigset_t caller_ignored; ///< of the signals changed here, those the caller ignored
	sigset_t changed;	 ///< dispositions set here that the command must not inherit
	sigset_t wait_set;	 ///< read through the descriptor
	int fd = -1;		 ///< the signal descriptor
};

void change_disposition(signal_setup &sig, int signo, void (*handler)(int))
{
	struct sigaction old;
	if (sigaction(signo, nullptr, &old) == -1)
		err(1, "sigaction");
	if (old.sa_handler == SIG_IGN)
		sigaddset(&sig.caller_ignored, signo);
	sigaddset(&sig.changed, signo);
	if (signal(signo, handler) == SIG_ERR)
		err(1, "signal");
}

// Blocks the signals the supervisor acts on, to be read from a descriptor;
// under capture, stray signals are ignored and SIGINT and SIGQUIT end the
// supervision. SIGTERM and SIGCHLD go to their default actions (a SIGCHLD
// ignored would have children collected unasked), which the command keeps.
void take_signals(const settings &s, signal_setup &sig)
{
	sigemptyset(&sig.caller_ignored);
	sigemptyset(&sig.changed);
	sigemptyset(&sig.wait_set);
	sigaddset(&sig.wait_set, SIGTERM);
	sigaddset(&sig.wait_set, SIGCHLD);
	// A caller that went away while it waited must not end the supervisor
	// at its next message: such a write fails instead.
	if (s.waits())
		sigaddset(&sig.wait_set, SIGPIPE);
	if (s.log_path != nullptr)
		sigaddset(&sig.wait_set, SIGHUP);
	if (s.captures()) {
		sigaddset(&sig.wait_set, SIGINT);
		sigaddset(&sig.wait_set, SIGQUIT);
	}
	// Blocked before their dispositions change, so that none of them can
	// end the supervisor in between: from here on each waits in the mask.
	if (sigprocmask(SIG_SETMASK, &sig.wait_set, &sig.caller_mask) == -1)
		err(1, "sigprocmask");
	if (signal(SIGTERM, SIG_DFL) == SIG_ERR || signal(SIGCHLD, SIG_DFL) == SIG_ERR)
		err(1, "signal");
	if (s.log_path != nullptr)
		change_disposition(sig, SIGHUP, SIG_DFL);
	if (s.captures()) {
		for (int signo : {SIGINT, SIGQUIT})
			change_disposition(sig, signo, SIG_DFL);
		if (s.log_path == nullptr)
			change_disposition(sig, SIGHUP, SIG_IGN);
		for (int signo : STRAY_SIGNALS)
			change_disposition(sig, signo, SIG_IGN);
		for (int signo = SIGRTMIN; signo <= SIGRTMAX; signo++)
			change_disposition(sig, signo, SIG_IGN);
	}
	sig.fd = signalfd(-1, &sig.wait_set, SFD_CLOEXEC | SFD_NONBLOCK);
	if (sig.fd == -1)
		err(1, "signalfd");
}

// In the child: the mask and the dispositions that daemon was started with.
void give_back_signals(const signal_setup &sig)
{
	for (int signo = 1; signo < NSIG; signo++)
		if (sigismember(&sig.changed, signo) == 1)
			signal(signo, sigismember(&sig.caller_ignored, signo) == 1 ? SIG_IGN : SIG_DFL);
	if (sigprocmask(SIG_SETMASK, &sig.caller_mask, nullptr) == -1)
		err(1, "sigprocmask");
}

// The time from now to the earlier of the deadlines given; false when
// there is none.
bool wait_time(const timespec &now, const timespec *deadlines[], size_t n, timespec &left)
{
	const timespec *first = nullptr;
	for (size_t i = 0; i < n; i++)
		if (deadlines[i] != nullptr && (first == nullptr || reached(*first, *deadlines[i])))
			first = deadlines[i];
	if (first == nullptr)
		return false;
	left = {0, 0};
	if (!reached(now, *first)) {
		left.tv_sec = first->tv_sec - now.tv_sec;
		left.tv_nsec = first->tv_nsec - now.tv_nsec;
		if (left.tv_nsec < 0) {
			left.tv_nsec += 1000000000L;
			left.tv_sec--;
		}
	}
	return true;
}

struct supervision {
	const settings &s;
	held &h;
	signal_setup sig;
	state current = state::RUNNING;
	pid_t child = 0;
	timespec restart_at = {};
	int start_fd = -1;	 ///< the first child's close-on-exec pipe, while its exec is awaited
	bool start_said = false; ///< the first child wrote there why it failed
	timespec ready_at = {};
	char failure[128] = {};	 ///< why the start the caller waits for failed
};

bool caller_waits(const supervision &sv)
{
	return sv.h.status_fd != -1;
}

// The supervision ends; where the caller still waits for the start, that
// start failed, and the caller hears why once everything is given up.
[[noreturn]] void end_supervision(supervision &sv)
{
	give_up(sv.s, sv.h);
	if (!caller_waits(sv))
		exit(0);
	if (sv.failure[0] != '\0')
		warnx("%s: %s", sv.s.command[0], sv.failure);
	exit(1);
}

// A failure that ends the supervision: everything given up, then told.
[[noreturn]] void fail_supervision(supervision &sv, const char *what)
{
	int error = errno;
	give_up(sv.s, sv.h);
	errc(1, error, "%s", what);
}

// Notes why the start failed, unless the child said so itself.
void note_failure(supervision &sv, const char *what)
{
	if (sv.failure[0] == '\0' && !sv.start_said)
		snprintf(sv.failure, sizeof sv.failure, "%s", what);
}

// Passes what the first child wrote on its start pipe to the caller; the
// pipe's end with nothing on it is the exec.
event read_start(supervision &sv)
{
	char buf[4096];
	for (;;) {
		ssize_t n = read(sv.start_fd, buf, sizeof buf);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			return event::NONE;
		if (n == 0)
			break;
		sv.start_said = true;
		(void)!write(sv.h.status_fd, buf, static_cast<size_t>(n));
	}
	close(sv.start_fd);
	sv.start_fd = -1;
	return sv.start_said ? event::NONE : event::STARTED;
}

// Forks the next child, which becomes the command. The first, while the
// caller waits, reports its failure through a close-on-exec pipe.
void start_child(supervision &sv)
{
	int start[2] = {-1, -1};
	if (readiness_arm(sv.s, sv.h.ready) == -1 || (caller_waits(sv) && pipe2(start, O_CLOEXEC) == -1))
		fail_supervision(sv, "pipe");
	pid_t pid = fork();
	if (pid == -1)
		fail_supervision(sv, "fork");
	if (pid == 0) {
		if (start[1] != -1)
			set_message_fd(start[1]);
		oom_restore();
		give_back_signals(sv.sig);
		readiness_attach(sv.s, sv.h.ready);
		if (sv.s.captures())
			relay_attach(sv.s, sv.h.output);
		launch_command(sv.s, sv.h.pidfile);
	}
	readiness_forked(sv.h.ready);
	if (start[1] != -1) {
		close(start[1]);
		fcntl(start[0], F_SETFL, O_NONBLOCK);
		sv.start_fd = start[0];
	}
	if (sv.s.title == nullptr)
		setproctitle("%s[%d]", sv.s.command[0], static_cast<int>(pid));
	sv.child = pid;
	sv.ready_at = later_by(monotonic_now(), static_cast<long>(sv.s.ready_timeout) * 1000);
	if (sv.start_fd != -1)
		sv.current = state::STARTING;
	else
		sv.current = sv.s.ready != readiness_kind::NONE ? state::READYING : state::RUNNING;
}

// A start that did not come to be ready: stopped as SIGTERM stops it. The
// one the caller waits for ends the supervision; a later restart is
// followed by the next.
void drop_start(supervision &sv, const char *what)
{
	note_failure(sv, what);
	if (!caller_waits(sv))
		warnx("%s: %s", sv.s.command[0], what);
	if (kill(sv.child, SIGTERM) == -1) {
		warn("kill");
		end_supervision(sv);
	}
	sv.current = caller_waits(sv) ? state::STOPPING : state::DROPPING;
}

bool awaits_start(const supervision &sv)
{
	return sv.current == state::STARTING || sv.current == state::READYING;
}

// The event a signal read from the descriptor means.
event signal_event(supervision &sv, int signo)
{
	switch (signo) {
	case SIGTERM:
	case SIGINT:
	case SIGQUIT:
		return event::TERMINATE;
	case SIGHUP:
		return event::HANGUP;
	case SIGCHLD: {
		if (sv.current == state::PAUSING)
			return event::NONE;
		pid_t collected = waitpid(sv.child, nullptr, WNOHANG);
		if (collected == -1) {
			warn("waitpid");
			end_supervision(sv);
		}
		// 0: the child stopped or continued, or someone else sent the
		// signal. It still exists, so no other may be started yet.
		return collected == sv.child ? event::CHILD_ENDED : event::NONE;
	}
	default:
		return event::NONE;
	}
}

// The table of the supervision: what each event does in each state.
void step(supervision &sv, event e)
{
	switch (e) {
	case event::TERMINATE:
		// In the pause there is no child: the supervision ends at once.
		if (sv.current == state::PAUSING)
			end_supervision(sv);
		if (awaits_start(sv))
			note_failure(sv, "stopped before it was ready");
		if (kill(sv.child, SIGTERM) == -1) {
			warn("kill");
			end_supervision(sv);
		}
		sv.current = state::STOPPING;
		break;
	case event::CHILD_ENDED:
		if (sv.current == state::STARTING) {
			read_start(sv);
			note_failure(sv, "ended before it started");
		}
		if (awaits_start(sv) && caller_waits(sv))
			note_failure(sv, "ended before it was ready");
		if (sv.current == state::STOPPING || !sv.s.restart || caller_waits(sv))
			end_supervision(sv);
		relay_finish(sv.s, sv.h.output);
		sv.child = 0;
		sv.current = state::PAUSING;
		sv.restart_at = later_by(monotonic_now(), static_cast<long>(sv.s.restart_delay) * 1000);
		break;
	case event::HANGUP:
		relay_reopen(sv.s, sv.h.output);
		break;
	case event::DEADLINE:
		if (sv.current == state::PAUSING)
			start_child(sv);
		break;
	case event::STARTED:
		if (sv.current != state::STARTING)
			break;
		if (sv.s.ready != readiness_kind::NONE) {
			sv.current = state::READYING;
			break;
		}
		sv.current = state::RUNNING;
		tell_started(sv.h);
		break;
	case event::READY:
		if (!awaits_start(sv))
			break;
		sv.current = state::RUNNING;
		tell_started(sv.h);
		break;
	case event::UNREADY:
		if (awaits_start(sv)) {
			char what[64];
			snprintf(what, sizeof what, "closed descriptor %d before it was ready", sv.s.ready_fd);
			drop_start(sv, what);
		}
		break;
	case event::NOT_READY:
		if (awaits_start(sv)) {
			char what[64];
			snprintf(what, sizeof what, "not ready after %u s", sv.s.ready_timeout);
			drop_start(sv, what);
		}
		break;
	case event::NONE:
		break;
	}
}

// Takes every signal that waits on the descriptor.
void read_signals(supervision &sv)
{
	signalfd_siginfo info[16];
	for (;;) {
		ssize_t n = read(sv.sig.fd, info, sizeof info);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == -1 && errno != EAGAIN) {
				warn("signalfd");
				end_supervision(sv);
			}
			return;
		}
		for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; i++)
			step(sv, signal_event(sv, static_cast<int>(info[i].ssi_signo)));
	}
}

} // namespace

void supervise_command(const settings &s, held &h)
{
	supervision sv{s, h, {}};
	take_signals(s, sv.sig);
	oom_protect();
	if (s.captures())
		relay_start(s, h.output);
	// A supervisor's pidfile that cannot name it fails the supervision
	// before the command starts, as a pidfile that cannot name the command
	// fails the command's start.
	if (pidfile_write(h.supervisor_pidfile) == -1) {
		int error = errno;
		give_up(s, h);
		errc(1, error, "%s", s.supervisor_pidfile_path);
	}
	if (readiness_open(s, h.ready) == -1) {
		int error = errno;
		give_up(s, h);
		errc(1, error, "readiness socket");
	}
	if (s.title != nullptr)
		setproctitle("-%s", s.title);
	start_child(sv);

	relay &r = h.output;
	for (;;) {
		enum { SIGNALS, OUTPUT, LOGGER, START, READINESS };
		pollfd fds[5] = {
			{sv.sig.fd, POLLIN, 0},
			{r.read_fd, POLLIN, 0},
			{relay_wants_socket(r) ? r.syslog_fd : -1, POLLOUT, 0},
			{sv.start_fd, POLLIN, 0},
			{h.ready.fd, POLLIN, 0},
		};
		bool ready_due = s.ready != readiness_kind::NONE && awaits_start(sv);
		timespec retry, left;
		const timespec *deadlines[] = {
			sv.current == state::PAUSING ? &sv.restart_at : nullptr,
			relay_deadline(r, retry) ? &retry : nullptr,
			ready_due ? &sv.ready_at : nullptr,
		};
		bool timed = wait_time(monotonic_now(), deadlines, 3, left);
		if (ppoll(fds, 5, timed ? &left : nullptr, nullptr) == -1 && errno != EINTR) {
			warn("ppoll");
			end_supervision(sv);
		}
		if ((fds[SIGNALS].revents & POLLIN) != 0)
			read_signals(sv);
		if ((fds[OUTPUT].revents & (POLLIN | POLLHUP)) != 0)
			relay_copy(s, r);
		if (sv.start_fd != -1 && (fds[START].revents & (POLLIN | POLLHUP)) != 0)
			step(sv, read_start(sv));
		if (h.ready.fd != -1 && (fds[READINESS].revents & (POLLIN | POLLHUP)) != 0) {
			ready_news news = readiness_read(s, h.ready);
			if (news != ready_news::NONE)
				step(sv, news == ready_news::READY ? event::READY : event::UNREADY);
		}
		timespec now = monotonic_now();
		if (s.use_syslog)
			relay_send(s, r, now);
		if (sv.current == state::PAUSING && reached(now, sv.restart_at))
			step(sv, event::DEADLINE);
		if (s.ready != readiness_kind::NONE && awaits_start(sv) && reached(now, sv.ready_at))
			step(sv, event::NOT_READY);
	}
}
