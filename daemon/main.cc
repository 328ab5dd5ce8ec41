// daemon: run a command detached from the terminal, optionally with a pidfile,
// as another user, and under a supervisor that restarts it.
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"
#include "pidfile.h"
#include "setproctitle.h"

namespace {

settings daemon_settings;
pidfh *pidfile_handle;

constexpr std::string_view USAGE_TEXT =
	"usage: daemon [-cfr] [-p pidfile] [-u user] command arguments ...\n";

[[noreturn]] void usage()
{
	(void)!write(STDERR_FILENO, USAGE_TEXT.data(), USAGE_TEXT.size());
	exit(1);
}

} // namespace

int main(int argc, char *argv[], char *envp[])
{
	// First, so that nothing keeps a pointer into the strings that the
	// supervisor's title will overwrite.
	setproctitle_init(argc, argv, envp);
	setprogname(argv[0]);
	// getopt names the program by argv[0] in its own reports: let that be
	// the same name as in every other message.
	if (argv[0] != nullptr)
		argv[0] = const_cast<char *>(getprogname());

	// '+' makes glibc's getopt stop at the first operand, as POSIX has it, so
	// that the command word and everything behind it reach the command
	// untouched. A leading '-' would make glibc return each operand as an
	// option of value 1 and parse on behind it.
	int ch;
	while ((ch = getopt(argc, argv, "+cfp:ru:")) != -1) {
		switch (ch) {
		case 'c':
			daemon_settings.keep_directory = 0;
			break;
		case 'f':
			daemon_settings.keep_streams = 0;
			break;
		case 'p':
			daemon_settings.pidfile_path = optarg;
			break;
		case 'r':
			daemon_settings.restart = true;
			break;
		case 'u':
			daemon_settings.user_name = optarg;
			break;
		default:
			usage();
		}
	}
	if (optind >= argc)
		usage();

	// Taken before detaching, so that a refusal reaches the caller.
	if (daemon_settings.pidfile_path != nullptr) {
		pid_t holder = -1;
		pidfile_handle = pidfile_open(daemon_settings.pidfile_path, 0600, &holder);
		if (pidfile_handle == nullptr) {
			if (errno == EEXIST)
				errx(3, "process already running, pid: %d", static_cast<int>(holder));
			err(2, "pidfile ``%s''", daemon_settings.pidfile_path);
		}
	}

	if (daemon(daemon_settings.keep_directory, daemon_settings.keep_streams) == -1)
		err(1, nullptr);

	daemon_settings.command = argv + optind;
	if (daemon_settings.pidfile_path != nullptr || daemon_settings.restart)
		supervise_command(daemon_settings, pidfile_handle);
	launch_command(daemon_settings, pidfile_handle);
}
