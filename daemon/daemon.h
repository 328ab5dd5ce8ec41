// daemon: the settings record, what the supervisor holds, and the stages
// after the command line.
#pragma once

#include <climits>
#include <cstddef>
#include <ctime>
#include <string_view>
#include <syslog.h>

#include "pidfile.h"
#include "relay_lines.h"

/// Which of the command's streams -o and -S capture (-m).
enum capture_mask : unsigned {
	CAPTURE_OUTPUT = 1, ///< standard output
	CAPTURE_ERROR = 2,  ///< standard error
	CAPTURE_BOTH = 3,
};

/// How the command tells that it is ready (--ready).
enum class readiness_kind {
	none,	///< it is not asked
	notify, ///< a datagram holding the line READY=1 on the socket named in NOTIFY_SOCKET
	fd,	///< a newline on the pipe's write end at descriptor ready_fd
};

/// What the command line asked for. Filled once by parse_command_line,
/// read-only afterwards and passed on as const settings&.
struct settings {
	int keep_directory = 1;			       ///< daemon(3) nochdir: 0 under -c
	int keep_streams = 1;			       ///< daemon(3) noclose: 0 under -f
	const char *pidfile_path = nullptr;	       ///< -p: names the command
	const char *supervisor_pidfile_path = nullptr; ///< -P: names the supervisor
	bool restart = false;			       ///< -r, or -R
	unsigned restart_delay = 1;		       ///< -R: seconds from a command's end to its restart
	unsigned restart_max = 0;		       ///< --restart-max: the longest pause after short runs; 0 for none
	unsigned restart_limit = 0;		       ///< --restart-limit: short runs in a row before giving up; 0 for none
	unsigned stop_timeout = 0;		       ///< --stop-timeout: seconds from a relayed SIGTERM to SIGKILL; 0 for none
	const char *user_name = nullptr;	       ///< -u
	const char *log_path = nullptr;		       ///< -o
	bool use_syslog = false;		       ///< -S, or -s, -l, -T
	int syslog_priority = LOG_NOTICE;	       ///< -s, as a syslog(3) level
	int syslog_facility = LOG_DAEMON;	       ///< -l, as a syslog(3) facility
	const char *syslog_tag = nullptr;	       ///< -T, else the command word's last component
	unsigned capture = CAPTURE_BOTH;	       ///< -m
	const char *title = nullptr;		       ///< -t: the supervisor's whole process title
	char **command = nullptr;		       ///< the command word and its arguments, null-terminated
	bool wait_start = false;		       ///< --wait: the caller returns once the command started
	readiness_kind ready = readiness_kind::none;   ///< --ready
	int ready_fd = -1;			       ///< --ready=fd:N
	unsigned ready_timeout = 60;		       ///< --ready-timeout: seconds from a start to readiness

	/// The command's output goes through the supervisor.
	bool captures() const { return log_path != nullptr || use_syslog; }
	/// The caller waits for the start (and readiness) before it returns.
	bool waits() const { return wait_start || ready != readiness_kind::none; }
	/// A supervisor stands between detaching and the command; it waits
	/// for readiness too.
	bool supervised() const
	{
		return pidfile_path != nullptr || supervisor_pidfile_path != nullptr || restart || captures() ||
		       ready != readiness_kind::none;
	}
};

/// Parses the options and operands into a complete settings record; ends
/// the process on --help, --version and usage errors, as today's messages
/// and statuses have it.
settings parse_command_line(int argc, char *argv[]);

/// The command's captured output on its way to the log file and to syslog:
/// one pipe that every command of the supervision writes into and the
/// supervisor reads from.
struct relay {
	int read_fd = -1;		///< the pipe's read end, non-blocking
	int write_fd = -1;		///< its write end, kept so that the pipe outlives each command
	char *copy_buf = nullptr;	///< where the pipe is read into
	size_t copy_size = 0;
	int log_fd = -1;		///< -o, open for appending
	int log_dir_fd = -1;		///< the directory the log was first opened in
	const char *log_name = nullptr; ///< the log's last component, reopened in log_dir_fd
	log_state log;
	int syslog_fd = -1;		///< -S: the system logger's socket, when connected
	bool syslog_stream = false;	///< that socket is a stream socket
	timespec connect_at = {};	///< when to try connecting again (CLOCK_MONOTONIC)
	syslog_line line;		///< the syslog line being gathered
	syslog_queue queue;		///< messages waiting for the logger
};

/// Where --ready's news comes from: a socket of the supervisor's own in a
/// private directory (notify), or a pipe made anew for each run (fd:N).
struct readiness {
	int fd = -1;		  ///< what the supervisor reads: the socket, or the pipe's read end
	int child_fd = -1;	  ///< fd:N: the pipe's write end, until the child has it
	int dir_fd = -1;	  ///< notify: the private directory
	bool ready = false;	  ///< the current run said it is ready
	char dir_path[108] = {};  ///< the directory's path, removed at the end
	char env[128] = {};	  ///< "NOTIFY_SOCKET=PATH", for the command's environment
};

/// What the supervisor holds, taken before detaching and given up in one
/// place when the supervision ends.
struct held {
	pidfh *pidfile = nullptr;	     ///< -p
	pidfh *supervisor_pidfile = nullptr; ///< -P
	relay output;
	int status_fd = -1;		     ///< --wait: the waiting caller's pipe, until it is told
	readiness ready;		     ///< --ready
};

/// What the source said, read by readiness_read.
enum class ready_news {
	none,	///< nothing yet
	ready,	///< the command is ready
	closed, ///< fd:N: the pipe closed without a newline
};

/// Detaching for --wait and --ready: as daemon(3) does, except that the
/// process the caller started stays and waits for how the start went,
/// then exits 0 (telling a service manager that NOTIFY_SOCKET names) or 1
/// with the failure's message. Returns in the detached process, whose
/// messages go to the caller from here on, through h.status_fd.
void detach_and_wait(const settings &s, held &h);

/// Whether process pid is on its way out or has ended, uncollected: a
/// close-on-exec pipe that it held then closed with it, not at an exec.
/// False where /proc cannot tell.
bool process_exiting(pid_t pid);

/// The detached process: the start went well; the caller returns 0 and
/// messages go to standard error again.
void tell_started(held &h);

/// Before anything is opened: under fd:N, holds descriptor N (on
/// /dev/null, when the caller passed none there) so that none of daemon's
/// own lands on it. Exits 1 with a message when N cannot be had.
void readiness_reserve(const settings &s);

/// The supervisor's set-up for --ready: the private directory and its
/// socket under notify. 0, or -1 with errno.
int readiness_open(const settings &s, readiness &r);

/// Before each run: fd:N's pipe, made anew. 0, or -1 with errno.
int readiness_arm(const settings &s, readiness &r);

/// In the child: puts the pipe's write end at descriptor N, or the
/// socket's path in NOTIFY_SOCKET. Exits 1 with a message on failure.
void readiness_attach(const settings &s, const readiness &r);

/// In the supervisor, once the child is forked: closes the child's end.
void readiness_forked(readiness &r);

/// Reads what waits on r.fd, without waiting for more.
ready_news readiness_read(const settings &s, readiness &r);

/// The end of the supervision: closes the source, removes the socket and
/// its directory.
void readiness_close(readiness &r);

/// Takes the pidfiles, opens the log and reaches the system logger, before
/// detaching, so that a refusal reaches the caller; ends the process as a
/// refused start (status 3 for a held pidfile, 2 for a file refused), having
/// given up what it took before. No logger is a warning, not a refusal.
void take_held(const settings &s, held &h);

/// Opens the log file of -o for appending, creating it with mode 0600 when
/// it is missing; no symbolic link is followed, any file that is not a
/// regular one is refused with EFTYPE, and an existing file that another
/// user could have put there with EPERM (see log_trusted). Keeps a
/// descriptor of its directory for relay_reopen. 0, or -1 with errno.
int open_log(const char *path, relay &r);

/// Where the system logger listens.
inline constexpr char SYSLOG_SOCKET[] = "/dev/log";

/// The system logger's socket, connected as syslog(3) connects it: a
/// datagram socket, else a stream socket. 0, or -1 with errno.
int connect_syslog(relay &r);

/// The supervisor's side of the relay, at its set-up: makes the pipe and
/// the queue for syslog. The name of the call that failed, with errno, or
/// nullptr.
const char *relay_start(const settings &s, relay &r);

/// In a child: puts the pipe on the streams that s.capture names. Exits 1
/// with a message on failure.
void relay_attach(const settings &s, const relay &r);

/// Copies what the pipe holds now to the log and into the syslog queue, up
/// to a bound, without waiting for more.
void relay_copy(const settings &s, relay &r);

/// Sends what the logger takes now, connecting first where the time for
/// another try has come.
void relay_send(const settings &s, relay &r, const timespec &now);

/// Whether the relay waits for the logger's socket to take more.
bool relay_wants_socket(const relay &r);

/// When the relay wants to be called again without an event (a connection
/// to try); false when it does not.
bool relay_deadline(const relay &r, timespec &when);

/// After a command's end: copies everything the pipe holds at this moment,
/// then queues a line left without its newline.
void relay_finish(const settings &s, relay &r);

/// The end of the supervision: relay_finish, then the queue sent while the
/// logger takes it, for at most a second; what is left is told as lost.
void relay_close(const settings &s, relay &r);

/// Queues text as a message of the supervisor's own for syslog (under -S),
/// behind the command's lines so far.
void relay_tell(const settings &s, relay &r, std::string_view text);

/// SIGHUP: opens the log anew under its name, in the directory it was first
/// opened in, and writes on there. When that fails or the file there is
/// refused, a warning, and the old file is kept.
void relay_reopen(const settings &s, relay &r);

/// Turns the calling process into the command: writes the pidfile (if there
/// is one), switches to user_name (if set) and executes the command. Never
/// returns; a failure ends the process with a message and status 1.
[[noreturn]] void launch_command(const settings &s, pidfh *pidfile_handle);

/// Runs the command in a child and watches it, its output and the signals
/// in one loop until the supervision ends, then gives up everything held.
/// Never returns: exits 1 when the set-up or a fork fails, 0 otherwise.
[[noreturn]] void supervise_command(const settings &s, held &h);

/// Gives up everything held: the output still in the pipe and the queue,
/// then the pidfiles, the supervisor's own last.
void give_up(const settings &s, held &h);

/// The end of a run that holds something: gives it all up, then reports
/// as errc (error's text after the message, or alone for a null format) or,
/// when error is 0, as errx (nothing for a null format), and exits with
/// status. Released first, so that the
/// message comes last and no pidfile outlives the run.
[[noreturn]] void release_and_exit(const settings &s, held &h, int status, int error, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));
