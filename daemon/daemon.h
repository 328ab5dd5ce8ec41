// daemon: the settings record and the two stages after detaching.
#pragma once

#include "pidfile.h"

/// What the command line asked for. Filled by main, only read afterwards.
struct settings {
	int keep_directory = 1;		    ///< daemon(3) nochdir: 0 under -c
	int keep_streams = 1;		    ///< daemon(3) noclose: 0 under -f
	const char *pidfile_path = nullptr; ///< -p
	bool restart = false;		    ///< -r
	const char *user_name = nullptr;    ///< -u
	char **command = nullptr;	    ///< the command word and its arguments, null-terminated
};

/// Turns the calling process into the command: writes the pidfile (if there
/// is one), switches to user_name (if set) and executes the command. Never
/// returns; a failure ends the process with a message and status 1.
[[noreturn]] void launch_command(const settings &s, pidfh *pidfile_handle);

/// Runs the command in a child, relays SIGTERM to it, starts it again one
/// second after it ends when restart is on, and removes the pidfile when the
/// supervision ends. Never returns: exits 1 when the set-up or a fork fails,
/// 0 otherwise.
[[noreturn]] void supervise_command(const settings &s, pidfh *pidfile_handle);
