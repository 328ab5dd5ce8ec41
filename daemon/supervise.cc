// The supervisor: one child at a time, watched in one loop over descriptors:
// the signals through a signal descriptor, the command's output, the
// logger's socket while messages wait for it, the first child's start pipe
// under --wait and the readiness source under --ready. The waits for a time
// (the restart pause, --stop-timeout, --ready-timeout, the logger's next
// try) are the deadline of the loop's poll.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon.h"
#include "deadline.h"
#include "diagnostics.h"
#include "oom_protect.h"
#include "pidfile.h"
#include "setproctitle.h"

namespace {

// The supervision's states. Only step moves from one to another; each
// state that waits for a time sets the one deadline of the loop.
enum class state {
	starting, ///< the caller waits for the first child's exec (--wait)
	readying, ///< a child runs; its readiness is awaited until the deadline (--ready)
	running,  ///< a child runs
	pausing,  ///< no child runs; the next starts at the deadline
	stopping, ///< SIGTERM was relayed; the supervision ends with the child,
		  ///< which is killed at the deadline under --stop-timeout
	dropping, ///< a restart that was not ready is stopped as in stopping; the next run
		  ///< follows its end
};

enum class event {
	terminate, ///< SIGTERM; SIGINT and SIGQUIT while output is captured
	child,	   ///< SIGCHLD: the child may have ended
	hangup,	   ///< SIGHUP under -o: reopen the log
	deadline,  ///< the state's deadline has come
	started,   ///< the first child's exec succeeded
	ready,	   ///< the child said it is ready
	unready,   ///< the child closed --ready's descriptor without saying so
	none,	   ///< nothing that changes the state
};

// Signals whose default action ends a process and that a supervisor which
// reads the command's output must outlive: ignored, and not passed on.
// Those of a fault (SIGSEGV and the like) are ignored only as another
// process sends them: the kernel still ends a process that faults.
constexpr int STRAY_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGPWR,
				 SIGXCPU, SIGXFSZ, SIGIO,   SIGPIPE,   SIGSTKFLT, SIGABRT,
				 SIGBUS,  SIGFPE,  SIGILL,  SIGSEGV,   SIGSYS,    SIGTRAP};

// The two signals below SIGRTMIN that the C library keeps for its threads
// and whose action it refuses to change. Their default action ends a
// process; in a single-threaded one nothing uses them.
constexpr int LIBRARY_SIGNALS[] = {32, 33};

// The kernel's record of rt_sigaction(2), in the layout of the 64-bit
// targets this is built for.
struct kernel_action {
	void (*handler)(int);
	unsigned long flags;
	void (*restorer)();
	unsigned long mask;
};

// Sets signo's action to handler through the system call itself, past the
// C library's refusal; tells whether the caller had it ignored. -1 with
// errno on failure.
int set_action_directly(int signo, void (*handler)(int), bool *was_ignored)
{
	kernel_action want = {handler, 0, nullptr, 0}, old = {};
	if (syscall(SYS_rt_sigaction, signo, &want, &old, sizeof want.mask) == -1)
		return -1;
	if (was_ignored != nullptr)
		*was_ignored = old.handler == SIG_IGN;
	return 0;
}

// How the supervisor takes signals, and what the command gets back.
struct signal_setup {
	sigset_t caller_mask;	 ///< the mask daemon was started with
	sigset_t caller_ignored; ///< of the signals changed here, those the caller ignored
	sigset_t changed;	 ///< dispositions set here that the command must not inherit
	sigset_t wait_set;	 ///< read through the descriptor
	bool library_changed = false;	    ///< LIBRARY_SIGNALS were set to be ignored
	bool library_ignored[2] = {};	    ///< the caller had them ignored
	int fd = -1;		 ///< the signal descriptor
};

// The name of the call that failed, or nullptr.
const char *change_disposition(signal_setup &sig, int signo, void (*handler)(int))
{
	struct sigaction old;
	if (sigaction(signo, nullptr, &old) == -1)
		return "sigaction";
	if (old.sa_handler == SIG_IGN)
		sigaddset(&sig.caller_ignored, signo);
	sigaddset(&sig.changed, signo);
	return signal(signo, handler) == SIG_ERR ? "signal" : nullptr;
}

// The stray signals of a capturing supervisor: ignored.
const char *ignore_strays(signal_setup &sig)
{
	const char *failed = nullptr;
	for (int signo : STRAY_SIGNALS)
		if (failed == nullptr)
			failed = change_disposition(sig, signo, SIG_IGN);
	for (int signo = SIGRTMIN; signo <= SIGRTMAX && failed == nullptr; signo++)
		failed = change_disposition(sig, signo, SIG_IGN);
	for (size_t i = 0; i < 2 && failed == nullptr; i++) {
		if (set_action_directly(LIBRARY_SIGNALS[i], SIG_IGN, &sig.library_ignored[i]) == -1)
			failed = "rt_sigaction";
		sig.library_changed = true;
	}
	return failed;
}

// Blocks the signals the supervisor acts on, to be read from a descriptor;
// under capture, stray signals are ignored and SIGINT and SIGQUIT end the
// supervision. SIGTERM and SIGCHLD go to their default actions (a SIGCHLD
// ignored would have children collected unasked), which the command keeps.
// The name of the call that failed, with errno, or nullptr.
const char *take_signals(const settings &s, signal_setup &sig)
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
		return "sigprocmask";
	if (signal(SIGTERM, SIG_DFL) == SIG_ERR || signal(SIGCHLD, SIG_DFL) == SIG_ERR)
		return "signal";
	const char *failed = nullptr;
	if (s.log_path != nullptr)
		failed = change_disposition(sig, SIGHUP, SIG_DFL);
	if (s.captures()) {
		for (int signo : {SIGINT, SIGQUIT})
			if (failed == nullptr)
				failed = change_disposition(sig, signo, SIG_DFL);
		if (failed == nullptr && s.log_path == nullptr)
			failed = change_disposition(sig, SIGHUP, SIG_IGN);
		if (failed == nullptr)
			failed = ignore_strays(sig);
	}
	if (failed != nullptr)
		return failed;
	sig.fd = signalfd(-1, &sig.wait_set, SFD_CLOEXEC | SFD_NONBLOCK);
	return sig.fd == -1 ? "signalfd" : nullptr;
}

// In the child: the mask and the dispositions that daemon was started with.
// An ignored action would outlive the exec.
void give_back_signals(const signal_setup &sig)
{
	for (int signo = 1; signo < NSIG; signo++)
		if (sigismember(&sig.changed, signo) == 1)
			signal(signo, sigismember(&sig.caller_ignored, signo) == 1 ? SIG_IGN : SIG_DFL);
	if (sig.library_changed)
		for (size_t i = 0; i < 2; i++)
			if (set_action_directly(LIBRARY_SIGNALS[i], sig.library_ignored[i] ? SIG_IGN : SIG_DFL,
						nullptr) == -1)
				err(1, "rt_sigaction");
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
	left = time_until(now, *first);
	return true;
}

struct supervision {
	const settings &s;
	held &h;
	signal_setup sig;
	state current = state::pausing;
	pid_t child = 0;	  ///< the child that runs, or 0
	bool timed = false;	  ///< the state waits for deadline
	timespec deadline = {};	  ///< CLOCK_MONOTONIC
	timespec started_at = {}; ///< when the child was started
	unsigned pause = 0;	  ///< seconds of the next pause after a short run
	unsigned short_runs = 0;  ///< runs in a row shorter than short_run_bound
	bool unready = false;	  ///< the run was dropped for want of readiness: a failed run
	int start_fd = -1;	  ///< the first child's close-on-exec pipe, while its exec is awaited
	bool start_closed = false; ///< that pipe closed as the child ended: its end tells whether it started
	int end_status = 0;	  ///< the wait status of the child last collected
	bool start_said = false;  ///< the first child wrote there why it failed
	char failure[128] = {};	  ///< why the start the caller waits for failed
};

bool caller_waits(const supervision &sv)
{
	return sv.h.status_fd != -1;
}

// Without --restart-max, a run shorter than this counts towards
// --restart-limit.
constexpr unsigned SHORT_RUN_SECONDS = 10;

unsigned short_run_bound(const settings &s)
{
	return s.restart_max != 0 ? s.restart_max : SHORT_RUN_SECONDS;
}

// A message of the supervisor's own: on standard error and, under -S, to
// syslog.
void tell(supervision &sv, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tell(supervision &sv, const char *fmt, ...)
{
	// The command word is a path at most.
	char text[PATH_MAX + 64];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(text, sizeof text, fmt, ap);
	va_end(ap);
	size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
	relay_tell(sv.s, sv.h.output, {text, len});
	warnx("%s", text);
}

// The supervision ends: everything held given up, then the message, if any.
// Where the caller still waits, the start it waits for failed, and the
// caller hears why.
[[noreturn]] void end_supervision(supervision &sv, int error = 0, const char *what = nullptr)
{
	int status = caller_waits(sv) ? 1 : 0;
	if (status == 1 && what == nullptr && sv.failure[0] != '\0')
		release_and_exit(sv.s, sv.h, 1, 0, "%s: %s", sv.s.command[0], sv.failure);
	release_and_exit(sv.s, sv.h, status, error, what == nullptr ? nullptr : "%s", what);
}

// Notes why the start failed, unless the child said so itself.
void note_failure(supervision &sv, const char *what)
{
	if (sv.failure[0] == '\0' && !sv.start_said)
		snprintf(sv.failure, sizeof sv.failure, "%s", what);
}

// Passes what the first child writes on its start pipe to the caller; the
// pipe's end with nothing on it is the exec, unless the child is ending:
// then its end tells (start_closed).
event read_start(supervision &sv)
{
	char buf[4096];
	while (sv.start_fd != -1) {
		ssize_t n = read(sv.start_fd, buf, sizeof buf);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			return event::none;
		if (n == 0)
			break;
		sv.start_said = true;
		(void)!write(sv.h.status_fd, buf, static_cast<size_t>(n));
	}
	if (sv.start_fd == -1)
		return event::none;
	close(sv.start_fd);
	sv.start_fd = -1;
	if (sv.start_said)
		return event::none;
	sv.start_closed = process_exiting(sv.child);
	return sv.start_closed ? event::none : event::started;
}

// Forks the next child, which becomes the command; its id. The first,
// while the caller waits, reports its failure through a close-on-exec pipe.
pid_t start_child(supervision &sv)
{
	int start[2] = {-1, -1};
	if (readiness_arm(sv.s, sv.h.ready) == -1 || (caller_waits(sv) && pipe2(start, O_CLOEXEC) == -1))
		release_and_exit(sv.s, sv.h, 1, errno, "pipe");
	pid_t pid = fork();
	if (pid == -1)
		release_and_exit(sv.s, sv.h, 1, errno, "fork");
	// Under --stop-timeout the command leads a process group of its own,
	// which the timeout kills whole; set on both sides of the fork (in the
	// child, setpgid(0, 0)), so that it holds whichever runs first.
	if (sv.s.stop_timeout != 0)
		(void)setpgid(pid, pid);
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
	return pid;
}

// Whether the child has ended, collected if so. A stopped or continued
// child, or a SIGCHLD that someone else sent, leaves it running: no other
// may be started while it exists.
bool child_ended(supervision &sv)
{
	pid_t collected = waitpid(sv.child, &sv.end_status, WNOHANG);
	if (collected == -1)
		end_supervision(sv, errno, "waitpid");
	return collected == sv.child;
}

// The event a signal read from the descriptor means.
event signal_event(int signo)
{
	switch (signo) {
	case SIGTERM:
	case SIGINT:
	case SIGQUIT:
		return event::terminate;
	case SIGHUP:
		return event::hangup;
	case SIGCHLD:
		return event::child;
	default:
		return event::none;
	}
}

// The states' entries: each sets the state and its deadline.
void enter(supervision &sv, state next, const timespec *deadline)
{
	sv.current = next;
	sv.timed = deadline != nullptr;
	if (deadline != nullptr)
		sv.deadline = *deadline;
}

// A new run: its exec awaited while the caller waits, then its readiness
// under --ready, both until --ready-timeout's deadline.
void run_child(supervision &sv)
{
	sv.child = start_child(sv);
	sv.started_at = monotonic_now();
	sv.unready = false;
	bool ready_due = sv.s.ready != readiness_kind::none;
	timespec ready_at = seconds_after(sv.started_at, sv.s.ready_timeout);
	if (sv.start_fd != -1)
		enter(sv, state::starting, ready_due ? &ready_at : nullptr);
	else
		enter(sv, ready_due ? state::readying : state::running, ready_due ? &ready_at : nullptr);
}

// The start is over: the caller, if it waits, returns 0.
void run_started(supervision &sv)
{
	enter(sv, state::running, nullptr);
	tell_started(sv.h);
}

// After the child's end: without -r the end of the supervision; under -r
// the pause, which --restart-max doubles after each short run, or the end
// after --restart-limit short runs.
void run_ended(supervision &sv)
{
	const settings &s = sv.s;
	if (!s.restart)
		end_supervision(sv);
	relay_finish(s, sv.h.output);
	sv.child = 0;
	timespec now = monotonic_now();
	unsigned bound = short_run_bound(s);
	bool short_run = sv.unready || !reached(now, seconds_after(sv.started_at, bound));
	sv.short_runs = short_run ? sv.short_runs + 1 : 0;
	if (s.restart_limit != 0 && sv.short_runs >= s.restart_limit) {
		char text[PATH_MAX + 64];
		snprintf(text, sizeof text, "%s: %u runs in a row shorter than %u s: given up", s.command[0],
			 sv.short_runs, bound);
		// To syslog with the output, which is sent as the run ends; then
		// on standard error, once the pidfiles are gone.
		relay_tell(s, sv.h.output, text);
		release_and_exit(s, sv.h, 1, 0, "%s", text);
	}
	if (!short_run || sv.pause == 0)
		sv.pause = s.restart_delay;
	unsigned pause = sv.pause;
	if (short_run && s.restart_max != 0 && pause < s.restart_max)
		sv.pause = pause * 2 < s.restart_max ? pause * 2 : s.restart_max;
	timespec restart_at = seconds_after(now, pause);
	enter(sv, state::pausing, &restart_at);
}

// SIGTERM to the child; the stop, stopping or dropping, waits for its end
// (until --stop-timeout).
void stop_child(supervision &sv, state stop)
{
	if (kill(sv.child, SIGTERM) == -1)
		end_supervision(sv, errno, "kill");
	if (sv.current == stop)
		return;
	timespec kill_at = seconds_after(monotonic_now(), sv.s.stop_timeout);
	enter(sv, stop, sv.s.stop_timeout != 0 ? &kill_at : nullptr);
}

void relay_terminate(supervision &sv)
{
	stop_child(sv, state::stopping);
}

// --stop-timeout has passed since SIGTERM was relayed: the command's
// process group is killed, and the command itself, which may have left
// that group (until it is collected its id is no one else's); the state
// waits on for its end.
void kill_child(supervision &sv)
{
	int group = kill(-sv.child, SIGKILL);
	if (kill(sv.child, SIGKILL) == -1 && group == -1 && errno != ESRCH)
		end_supervision(sv, errno, "kill");
	tell(sv, "%s: killed after %u s", sv.s.command[0], sv.s.stop_timeout);
	enter(sv, sv.current, nullptr);
}

// A start that did not come to be ready: stopped as SIGTERM stops it. The
// one the caller waits for ends the supervision; a later restart is
// counted as a failed run and followed by the next.
void drop_start(supervision &sv, const char *what)
{
	note_failure(sv, what);
	if (caller_waits(sv)) {
		relay_terminate(sv);
		return;
	}
	tell(sv, "%s: %s", sv.s.command[0], what);
	sv.unready = true;
	stop_child(sv, state::dropping);
}

// The events of a start: its exec, its readiness, the deadline for both.
void step_start(supervision &sv, event e)
{
	char what[64];
	switch (e) {
	case event::terminate:
		note_failure(sv, "stopped before it was ready");
		relay_terminate(sv);
		break;
	case event::child: {
		// An exec, or the readiness, that came just before the end: the
		// start is told first. The start pipe is read before the child is
		// collected, while an ended one can still be asked how it closed.
		event start = sv.current == state::starting ? read_start(sv) : event::none;
		bool ended = child_ended(sv);
		if (ended && sv.start_closed) {
			// Killed, it never reached its exec; an exit is the command's.
			sv.start_closed = false;
			if (WIFSIGNALED(sv.end_status)) {
				snprintf(what, sizeof what, "killed by signal %d before it started",
					 WTERMSIG(sv.end_status));
				note_failure(sv, what);
			} else
				start = event::started;
		}
		if (start == event::started)
			step_start(sv, event::started);
		if (!ended)
			break;
		if (sv.current == state::readying && readiness_read(sv.s, sv.h.ready) == ready_news::ready)
			step_start(sv, event::ready);
		if (caller_waits(sv)) {
			note_failure(sv, "ended before it was ready");
			end_supervision(sv);
		}
		run_ended(sv);
		break;
	}
	case event::started:
		if (sv.s.ready == readiness_kind::none)
			run_started(sv);
		else
			enter(sv, state::readying, &sv.deadline);
		break;
	case event::ready:
		run_started(sv);
		break;
	case event::unready:
		// A child that ends before its exec closes the descriptor too:
		// its end tells.
		if (sv.start_closed)
			break;
		snprintf(what, sizeof what, "closed descriptor %d before it was ready", sv.s.ready_fd);
		drop_start(sv, what);
		break;
	case event::deadline:
		snprintf(what, sizeof what, "not ready after %u s", sv.s.ready_timeout);
		drop_start(sv, what);
		break;
	default:
		break;
	}
}

// The table of the supervision: what each event does in each state.
void step(supervision &sv, event e)
{
	switch (sv.current) {
	case state::starting:
	case state::readying:
		step_start(sv, e);
		break;
	case state::dropping:
		if (e == event::terminate)
			relay_terminate(sv);
		else if (e == event::child && child_ended(sv))
			run_ended(sv);
		else if (e == event::deadline)
			kill_child(sv);
		break;
	case state::running:
		if (e == event::terminate)
			relay_terminate(sv);
		else if (e == event::child && child_ended(sv))
			run_ended(sv);
		break;
	case state::pausing:
		// In the pause there is no child: the supervision ends at once.
		if (e == event::terminate)
			end_supervision(sv);
		if (e == event::deadline)
			run_child(sv);
		break;
	case state::stopping:
		if (e == event::terminate)
			relay_terminate(sv);
		else if (e == event::child && child_ended(sv))
			end_supervision(sv);
		else if (e == event::deadline)
			kill_child(sv);
		break;
	}
	if (e == event::hangup)
		relay_reopen(sv.s, sv.h.output);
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
			if (n == -1 && errno != EAGAIN)
				end_supervision(sv, errno, "signalfd");
			return;
		}
		for (size_t i = 0; i < static_cast<size_t>(n) / sizeof info[0]; i++)
			step(sv, signal_event(static_cast<int>(info[i].ssi_signo)));
	}
}

} // namespace

void supervise_command(const settings &s, held &h)
{
	supervision sv{s, h, {}};
	// A set-up that fails ends the run before the command starts: nothing
	// is restarted, and no pidfile is left behind.
	if (const char *failed = take_signals(s, sv.sig))
		release_and_exit(s, h, 1, errno, "%s", failed);
	oom_protect();
	if (const char *failed = s.captures() ? relay_start(s, h.output) : nullptr)
		release_and_exit(s, h, 1, errno, "%s", failed);
	// A supervisor's pidfile that cannot name it fails the supervision
	// before the command starts, as a pidfile that cannot name the command
	// fails the command's start.
	if (pidfile_write(h.supervisor_pidfile) == -1)
		release_and_exit(s, h, 1, errno, "%s", s.supervisor_pidfile_path);
	if (readiness_open(s, h.ready) == -1)
		release_and_exit(s, h, 1, errno, "readiness socket");
	if (s.title != nullptr)
		setproctitle("-%s", s.title);
	// The first start: a pause of no length.
	step(sv, event::deadline);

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
		timespec retry, left;
		const timespec *deadlines[] = {
			sv.timed ? &sv.deadline : nullptr,
			relay_deadline(r, retry) ? &retry : nullptr,
		};
		bool timed = wait_time(monotonic_now(), deadlines, 2, left);
		if (ppoll(fds, 5, timed ? &left : nullptr, nullptr) == -1 && errno != EINTR)
			end_supervision(sv, errno, "ppoll");
		if ((fds[SIGNALS].revents & POLLIN) != 0)
			read_signals(sv);
		if ((fds[OUTPUT].revents & (POLLIN | POLLHUP)) != 0)
			relay_copy(s, r);
		if (sv.start_fd != -1 && (fds[START].revents & (POLLIN | POLLHUP)) != 0)
			step(sv, read_start(sv));
		if (h.ready.fd != -1 && (fds[READINESS].revents & (POLLIN | POLLHUP)) != 0) {
			ready_news news = readiness_read(s, h.ready);
			if (news != ready_news::none)
				step(sv, news == ready_news::ready ? event::ready : event::unready);
		}
		timespec now = monotonic_now();
		if (s.use_syslog)
			relay_send(s, r, now);
		if (sv.timed && reached(now, sv.deadline))
			step(sv, event::deadline);
	}
}
