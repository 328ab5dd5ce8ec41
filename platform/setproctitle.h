// Process title: setproctitle, with the set-up call it needs on Linux.
#pragma once

/// Prepares the memory that process listings read the command line from:
/// the argument strings, and the environment strings behind them, are copied
/// elsewhere (argv[i], environ and glibc's program_invocation_name then point
/// to the copies), so that setproctitle may write over the whole area. Call
/// first thing in main, before anything keeps a pointer into argv or the
/// environment. If the copies cannot be made, nothing changes and titles are
/// not set.
void setproctitle_init(int argc, char *argv[], char *envp[]);

/// Sets the command line that process listings show (/proc/PID/cmdline, ps)
/// to the program name, ": " and the formatted title, cut to the room that
/// setproctitle_init found. A format that begins with '-' leaves out the
/// program name: the formatted text behind the '-' is the whole title.
void setproctitle(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
