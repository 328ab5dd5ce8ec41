// daemon: run a command detached from the terminal, optionally with a pidfile,
// as another user, and under a supervisor that restarts it and keeps its output.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"
#include "setproctitle.h"
#include "stdfds.h"

int main(int argc, char *argv[], char *envp[])
{
	// Before anything is opened: a file must never land on a closed
	// standard descriptor and receive what is meant for the stream.
	ensure_std_descriptors();
	// First, so that nothing keeps a pointer into the strings that the
	// supervisor's title will overwrite.
	setproctitle_init(argc, argv, envp);
	setprogname(argv[0]);
	// getopt names the program by argv[0] in its own reports: let that be
	// the same name as in every other message.
	if (argv[0] != nullptr)
		argv[0] = const_cast<char *>(getprogname());

	const settings s = parse_command_line(argc, argv);
	readiness_reserve(s);

	// Taken before detaching, so that a refusal reaches the caller.
	held h;
	take_held(s, h);

	if (s.waits())
		detach_and_wait(s, h);
	else if (daemon(s.keep_directory, s.keep_streams) == -1)
		release_and_exit(s, h, 1, errno, nullptr);

	if (s.supervised())
		supervise_command(s, h);
	launch_command(s, h.pidfile);
}
