// daemon: the settings record and the stages after the command line.
#pragma once

#include <cstddef>

#include "pidfile.h"

/// Which of the command's streams -o and -S capture (-m).
enum capture_mask : unsigned {
	CAPTURE_OUTPUT = 1, ///< standard output
	CAPTURE_ERROR = 2,  ///< standard error
	CAPTURE_BOTH = 3,
};

/// What the command line asked for. Filled by main, only read afterwards.
struct settings {
	int keep_directory = 1;			       ///< daemon(3) nochdir: 0 under -c
	int keep_streams = 1;			       ///< daemon(3) noclose: 0 under -f
	const char *pidfile_path = nullptr;	       ///< -p: names the command
	const char *supervisor_pidfile_path = nullptr; ///< -P: names the supervisor
	bool restart = false;			       ///< -r, or -R
	unsigned restart_delay = 1;		       ///< -R: seconds from a command's end to its restart
	const char *user_name = nullptr;	       ///< -u
	const char *log_path = nullptr;		       ///< -o
	bool use_syslog = false;		       ///< -S, or -s, -l, -T
	int syslog_priority = 0;		       ///< -s, as a syslog(3) level
	int syslog_facility = 0;		       ///< -l, as a syslog(3) facility
	const char *syslog_tag = nullptr;	       ///< -T; default: the command word's last component
	unsigned capture = CAPTURE_BOTH;	       ///< -m
	const char *title = nullptr;		       ///< -t: the supervisor's whole process title
	char **command = nullptr;		       ///< the command word and its arguments, null-terminated

	/// The command's output goes through the supervisor.
	bool captures() const { return log_path != nullptr || use_syslog; }
	/// A supervisor stands between detaching and the command.
	bool supervised() const
	{
		return pidfile_path != nullptr || supervisor_pidfile_path != nullptr || restart || captures();
	}
};

/// The command's captured output on its way to the log file and to syslog:
/// one pipe that every command of the supervision writes into and the
/// supervisor reads from. Owned by the supervisor.
struct relay {
	int read_fd = -1;		///< the pipe's read end: non-blocking, SIGIO when data comes
	int write_fd = -1;		///< its write end, kept so that the pipe outlives each command
	int log_fd = -1;		///< -o, open for appending
	int log_dir_fd = -1;		///< the directory the log was first opened in
	const char *log_name = nullptr; ///< the log's last component, reopened in log_dir_fd
	bool log_failing = false;	///< the last write to the log failed (reported once)
	bool skip_line = false;		///< the rest of a line that the log could not take is dropped
	bool mid_line = false;		///< the last byte written to the log ends no line
	bool cut_line = false;		///< a failed write cut the log's last line short
	int syslog_fd = -1;		///< -S: the system logger's socket, when connected
	static constexpr size_t LINE_MAX_BYTES = 1024;
	char line[LINE_MAX_BYTES];	///< the syslog line being gathered
	size_t line_len = 0;
};

/// Opens the log file of -o for appending, creating it with mode 0600 when it
/// is missing; no symbolic link is followed and any file that is not a
/// regular one is refused with EFTYPE. Keeps a descriptor of its directory
/// for relay_reopen. 0, or -1 with errno.
int open_log(const char *path, relay &r);

/// The supervisor's side of the relay, at its set-up: makes the pipe, asks
/// for SIGIO when data comes, and connects to syslog under -S. Exits 1 with a
/// message when the pipe cannot be made.
void relay_start(const settings &s, relay &r);

/// In a child: puts the pipe on the streams that s.capture names. Exits 1
/// with a message on failure.
void relay_attach(const settings &s, const relay &r);

/// Copies what the pipe holds now to the log and to syslog, without waiting
/// for more, up to a bound per call; when the bound is reached, sends the
/// process a SIGIO for the next call. A log that cannot be written loses
/// lines, reported once; so does a system logger that takes no more now.
void relay_copy(const settings &s, relay &r);

/// After a command's end: copies everything the pipe holds at this moment,
/// then sends a line left without its newline to syslog.
void relay_finish(const settings &s, relay &r);

/// SIGHUP: opens the log anew under its name, in the directory it was first
/// opened in, and writes on there. When that fails, a warning, and the old
/// file is kept.
void relay_reopen(const settings &s, relay &r);

/// Turns the calling process into the command: writes the pidfile (if there
/// is one), switches to user_name (if set) and executes the command. Never
/// returns; a failure ends the process with a message and status 1.
[[noreturn]] void launch_command(const settings &s, pidfh *pidfile_handle);

/// Runs the command in a child, relays SIGTERM to it, starts it again
/// restart_delay seconds after it ends when restart is on (a SIGTERM in that
/// pause ends the supervision at once), relays its output under -o and -S,
/// and removes the pidfiles when the supervision ends. Never returns: exits 1
/// when the set-up or a fork fails, 0 otherwise.
[[noreturn]] void supervise_command(const settings &s, pidfh *pidfile_handle, pidfh *supervisor_pidfile,
				    relay &r);
