// install: copy files into place, or create directories, with the requested
// owner, group, mode and file flags.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "fileflags.h"
#include "help.h"
#include "install.h"
#include "setmode.h"

int main(int argc, char *argv[])
{
	const char *group_name = nullptr;
	const char *owner_name = nullptr;
	unsigned long fset = 0;
	uint32_t flags = 0;
	bool directory_mode = false;
	int ch;

	setprogname(argv[0]);
	if (argc > 1)
		answer_help_or_version(argv[1]);
	// getopt names the program by argv[0] in its own reports: let that be
	// the same name as in every other message.
	if (argv[0] != nullptr)
		argv[0] = const_cast<char *>(getprogname());

	// "+": operands end the options, as POSIX wants, whatever the environment.
	while ((ch = getopt(argc, argv, "+B:bCcdf:g:Mm:o:pSsv")) != -1) {
		switch (ch) {
		case 'B':
			install_settings.backup_suffix = optarg;
			install_settings.make_backup = true;
			break;
		case 'b':
			install_settings.make_backup = true;
			break;
		case 'C':
			install_settings.compare = true;
			break;
		case 'c':
			break;
		case 'd':
			directory_mode = true;
			break;
		case 'f': {
			char *list = optarg;
			if (strtofflags(&list, &fset, nullptr) != 0)
				errx(EX_USAGE, "%s: invalid flag", list);
			flags |= SET_FLAGS;
			break;
		}
		case 'g':
			group_name = optarg;
			break;
		case 'M':
			install_settings.no_mmap = true;
			break;
		case 'm': {
			void *set = setmode(optarg);
			if (set == nullptr)
				errx(EX_USAGE, "invalid file mode: %s", optarg);
			install_settings.mode = static_cast<uint16_t>(getmode(set, 0));
			free(set);
			break;
		}
		case 'o':
			owner_name = optarg;
			break;
		case 'p':
			install_settings.preserve_times = true;
			install_settings.compare = true;
			break;
		case 'S':
			install_settings.safe_copy = true;
			break;
		case 's':
			install_settings.strip = true;
			break;
		case 'v':
			install_settings.verbose = true;
			break;
		default:
			exit_with_usage();
		}
	}
	argc -= optind;
	argv += optind;

	if (install_settings.strip && directory_mode) {
		warnx("-d and -s may not be specified together");
		exit_with_usage();
	}
	if (getenv("DONTSTRIP") != nullptr) {
		warnx("DONTSTRIP set - will not strip installed binaries");
		install_settings.strip = false;
	}
	if (argc == 0 || (argc == 1 && !directory_mode))
		exit_with_usage();
	if (install_settings.strip && install_settings.compare)
		install_settings.safe_copy = true;

	// The group before the owner, so that its message wins when both fail.
	// A name in the database is taken before the text is read as a number.
	if (group_name != nullptr) {
		struct group *gr = getgrnam(group_name);
		install_settings.gid = gr != nullptr ? gr->gr_gid : parse_id(group_name, "group");
	}
	if (owner_name != nullptr) {
		struct passwd *pw = getpwnam(owner_name);
		install_settings.uid = pw != nullptr ? pw->pw_uid : parse_id(owner_name, "user");
	}

	if (directory_mode)
		make_directories(argv);

	// A write beyond the file-size limit then fails, and the half-written
	// file is removed, instead of the process being killed over it.
	signal(SIGXFSZ, SIG_IGN);
	// A SIGCHLD ignored by the caller would make the wait for the strip
	// program fail after a successful strip, and the installed file be
	// removed over it.
	signal(SIGCHLD, SIG_DFL);

	const char *target = argv[argc - 1];
	struct stat to_sb;
	bool target_found = stat(target, &to_sb) == 0;

	if (target_found && S_ISDIR(to_sb.st_mode)) {
		for (int i = 0; i < argc - 1; i++)
			install_file(argv[i], target, fset, flags | DIR_TARGET);
		exit(EX_OK);
	}

	if (argc > 2) {
		if (target_found)
			warnx("target `%s' is not a directory", target);
		else
			warnx("target directory `%s' does not exist", target);
		exit_with_usage();
	}

	if (target_found) {
		struct stat from_sb;
		if (stat(argv[0], &from_sb) < 0)
			err(EX_OSERR, "%s", argv[0]);
		if (!S_ISREG(to_sb.st_mode)) {
			errno = EFTYPE;
			err(EX_OSERR, "%s", target);
		}
		if (from_sb.st_dev == to_sb.st_dev && from_sb.st_ino == to_sb.st_ino)
			errx(EX_USAGE, "%s and %s are the same file", argv[0], target);
	}
	install_file(argv[0], target, fset, flags);
	exit(EX_OK);
}
