// The command line: options and operands into the settings record, the
// rules between options, and the owner and group resolved into ids.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "fileflags.h"
#include "held.h"
#include "help.h"
#include "install.h"
#include "mtree.h"
#include "stage_paths.h"
#include "setmode.h"
#include "settings.h"
#include "usage.h"

namespace {

constexpr std::string_view USAGE =
	"usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
	"               [-o owner] file1 file2\n"
	"       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
	"               [-o owner] file1 ... fileN directory\n"
	"       install -d [-v] [-g group] [-m mode] [-o owner] directory ...\n";

static_assert(USAGE.size() == 301);

// The -m argument as a mode applied to 0. A plain octal number is read
// here, as the mode parser would read it, without its allocation.
uint16_t parse_mode(const char *text)
{
	unsigned value = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '7' && value <= 07777; p++)
		value = value * 8 + static_cast<unsigned>(*p - '0');
	if (p != text && *p == '\0' && value <= 07777)
		return static_cast<uint16_t>(value);

	void *set = setmode(text);
	if (set == nullptr)
		errx(EX_USAGE, "invalid file mode: %s", text);
	auto mode = static_cast<uint16_t>(getmode(set, 0));
	free(set);
	return mode;
}

// The name of the id in this machine's database, or "" when it has none or
// one too long to be logged whole.
void id_name(db_file kind, uint32_t id, char (&name)[DB_NAME_MAX])
{
	const char *found = nullptr;
	if (kind == db_file::group) {
		struct group *gr = getgrgid(id);
		found = gr != nullptr ? gr->gr_name : nullptr;
	} else {
		struct passwd *pw = getpwuid(id);
		found = pw != nullptr ? pw->pw_name : nullptr;
	}
	if (found == nullptr || strlen(found) >= sizeof name)
		found = "";
	snprintf(name, sizeof name, "%s", found);
}

// Decimal digits only: what parse_id may take as an id.
bool all_digits(const char *text)
{
	if (*text == '\0')
		return false;
	for (const char *p = text; *p != '\0'; p++)
		if (*p < '0' || *p > '9')
			return false;
	return true;
}

// The owner or group operand as an id, with its name for the log in name
// ("" when the id has none). A name of the database in use (the image's
// files under -N) is taken before the text is read as a number; under -U
// without -N, a name that this machine does not know is only logged. A name
// too long to be logged whole is unknown when there is a log.
uint32_t resolve_id(const staging &st, const run_held &held, db_file kind, const char *text,
		    char (&name)[DB_NAME_MAX], bool logged)
{
	const bool group = kind == db_file::group;
	const char *word = group ? "group" : "user";
	uint32_t id;

	name[0] = '\0';
	if (logged && strlen(text) >= sizeof name && !all_digits(text))
		errx(EX_NOUSER, "unknown %s %s", word, text);
	if (st.dbdir != nullptr) {
		int fd = group ? held.group_fd : held.passwd_fd;
		db_result r = db_find_name(fd, kind, text, &id);
		if (r == db_result::absent) {
			id = parse_id(text, word);
			r = db_find_id(fd, kind, id, name);
		} else if (r == db_result::found)
			snprintf(name, sizeof name, "%s", text);
		if (r == db_result::failed)
			err(EX_OSERR, "%s/%s", st.dbdir, group ? "group" : "passwd");
		return id;
	}

	struct group *gr = group ? getgrnam(text) : nullptr;
	struct passwd *pw = group ? nullptr : getpwnam(text);
	if (gr != nullptr || pw != nullptr) {
		snprintf(name, sizeof name, "%s", text);
		return gr != nullptr ? gr->gr_gid : pw->pw_uid;
	}
	if (st.unprivileged && !all_digits(text)) {
		snprintf(name, sizeof name, "%s", text);
		return ID_NOT_GIVEN;
	}
	id = parse_id(text, word);
	if (id != ID_NOT_GIVEN)
		id_name(kind, id, name);
	return id;
}

// -N: the image's passwd and group files, both of which must be there.
void open_user_database(staging &st, run_held &held, const char *dbdir)
{
	int dirfd = open(dbdir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dirfd < 0)
		err(EX_OSERR, "%s", dbdir);
	if ((held.passwd_fd = db_open(dirfd, "passwd")) < 0)
		err(EX_OSERR, "%s/passwd", dbdir);
	if ((held.group_fd = db_open(dirfd, "group")) < 0)
		err(EX_OSERR, "%s/group", dbdir);
	close(dirfd);
	st.dbdir = dbdir;
}


// The codes of the options that have no letter.
enum long_only : int {
	OPT_BACKUP = 256,
	OPT_CONTEXT,
	OPT_DESTDIR,
	OPT_HELP,
	OPT_NO_TARGET_DIRECTORY,
	OPT_PRESERVE_CONTEXT,
	OPT_STRIP_PROGRAM,
	OPT_TAGS,
	OPT_VERSION,
	OPT_MAKE_PARENTS, // -D without staging
};

// "+": operands end the options, as POSIX wants, whatever the environment.
// The staging reading gives -D and -T their arguments; the other takes
// them as the leading directories and the target itself.
constexpr char STAGING_OPTIONS[] = "+B:bCcD:df:g:h:L:l:Mm:N:o:pSsT:t:UvZ";
constexpr char PLAIN_OPTIONS[] = "+B:bCcDdf:g:h:L:l:Mm:N:o:pSsTt:UvZ";

constexpr struct option LONG_OPTIONS[] = {
	{"backup", optional_argument, nullptr, OPT_BACKUP},
	{"compare", no_argument, nullptr, 'C'},
	{"context", optional_argument, nullptr, OPT_CONTEXT},
	{"destdir", required_argument, nullptr, OPT_DESTDIR},
	{"digest", required_argument, nullptr, 'h'},
	{"directory", no_argument, nullptr, 'd'},
	{"flags", required_argument, nullptr, 'f'},
	{"group", required_argument, nullptr, 'g'},
	{"help", no_argument, nullptr, OPT_HELP},
	{"link", required_argument, nullptr, 'l'},
	{"log", required_argument, nullptr, 'L'},
	{"mode", required_argument, nullptr, 'm'},
	{"no-mmap", no_argument, nullptr, 'M'},
	{"no-target-directory", no_argument, nullptr, OPT_NO_TARGET_DIRECTORY},
	{"owner", required_argument, nullptr, 'o'},
	{"preserve-context", no_argument, nullptr, OPT_PRESERVE_CONTEXT},
	{"preserve-timestamps", no_argument, nullptr, 'p'},
	{"safe", no_argument, nullptr, 'S'},
	{"strip", no_argument, nullptr, 's'},
	{"strip-program", required_argument, nullptr, OPT_STRIP_PROGRAM},
	{"suffix", required_argument, nullptr, 'B'},
	{"tags", required_argument, nullptr, OPT_TAGS},
	{"target-directory", required_argument, nullptr, 't'},
	{"unprivileged", no_argument, nullptr, 'U'},
	{"userdb", required_argument, nullptr, 'N'},
	{"verbose", no_argument, nullptr, 'v'},
	{"version", no_argument, nullptr, OPT_VERSION},
	{nullptr, 0, nullptr, 0},
};

// Whether the command line holds an option of the staging tools (-L, -U,
// -N, -l, -h): then -D and -T keep that meaning. Read both ways, with -D
// and -T taking arguments and without: the word that one reading gives
// them may be such an option in the other ("-DL log"), and -D or -T
// without an argument never stands beside one. The readings report
// nothing; the real one follows.
bool staging_command_line(int argc, char *argv[])
{
	bool staging = false;
	int ch;
	opterr = 0;
	for (const char *options : {STAGING_OPTIONS, PLAIN_OPTIONS}) {
		while ((ch = getopt_long(argc, argv, options, LONG_OPTIONS, nullptr)) != -1)
			if (ch == 'L' || ch == 'U' || ch == 'N' || ch == 'l' || ch == 'h')
				staging = true;
		optind = 0; // the next reading starts afresh
	}
	opterr = 1;
	return staging;
}

// The words of --backup.
install_settings::backup_kind parse_backup_control(const char *word, bool *backup)
{
	using kind = install_settings::backup_kind;
	const struct {
		const char *word;
		bool backup;
		kind k;
	} words[] = {
		{"none", false, kind::simple},      {"off", false, kind::simple},
		{"simple", true, kind::simple},     {"never", true, kind::simple},
		{"numbered", true, kind::numbered}, {"t", true, kind::numbered},
		{"existing", true, kind::existing}, {"nil", true, kind::existing},
	};
	for (const auto &w : words) {
		if (strcmp(word, w.word) == 0) {
			*backup = w.backup;
			return w.k;
		}
	}
	errx(EX_USAGE, "%s: invalid backup control", word);
}

// -Z, --context and --preserve-context: nothing to do where the system
// keeps no security labels; where SELinux is enabled, install cannot give
// a file the label asked for and says so.
void check_security_context()
{
	struct statfs sf;
	if (statfs("/sys/fs/selinux", &sf) == 0 && sf.f_type == SELINUX_MAGIC)
		errx(EX_USAGE, "SELinux is enabled: security contexts are not supported");
}

} // namespace

install_settings parse_command_line(int argc, char *argv[], run_held &held)
{
	install_settings s;
	const char *group_name = nullptr;
	const char *owner_name = nullptr;
	const char *link_flags = nullptr;
	const char *log_name = nullptr;
	const char *dbdir = nullptr;
	const char *target_dir = nullptr;
	bool mode_given = false;
	bool context = false;
	staging &st = s.stage;
	int ch;

	const char *options = staging_command_line(argc, argv) ? STAGING_OPTIONS : PLAIN_OPTIONS;
	while ((ch = getopt_long(argc, argv, options, LONG_OPTIONS, nullptr)) != -1) {
		// The plain reading's -D and -T.
		if (options == PLAIN_OPTIONS && ch == 'D')
			ch = OPT_MAKE_PARENTS;
		else if (options == PLAIN_OPTIONS && ch == 'T')
			ch = OPT_NO_TARGET_DIRECTORY;
		switch (ch) {
		case 'B':
			// An empty suffix would name the target itself as its backup.
			if (*optarg == '\0') {
				warnx("-B: an empty suffix would name the target itself as its backup");
				exit_with_usage();
			}
			s.backup_suffix = optarg;
			s.make_backup = true;
			break;
		case 'b':
			s.make_backup = true;
			s.backup = install_settings::backup_kind::simple;
			break;
		case OPT_BACKUP:
			if (optarg == nullptr) {
				s.make_backup = true;
				s.backup = install_settings::backup_kind::simple;
			} else {
				s.backup = parse_backup_control(optarg, &s.make_backup);
			}
			break;
		case 'C':
			s.compare = true;
			break;
		case 'c':
			break;
		case 'D':
		case OPT_DESTDIR:
			st.destdir_name = optarg;
			break;
		case OPT_MAKE_PARENTS:
			s.make_parents = true;
			break;
		case 'd':
			s.directory_mode = true;
			break;
		case 'h':
			if (!parse_digest_name(optarg, &st.digest))
				errx(EX_USAGE, "%s: invalid digest", optarg);
			break;
		case 'L':
			log_name = optarg;
			break;
		case 'l': {
			char bad;
			if (parse_link_flags(optarg, &st.link, &bad) != link_flags_result::ok)
				errx(EX_USAGE, "%s: invalid link flags", optarg);
			st.make_link = true;
			link_flags = optarg;
			break;
		}
		case 'N':
			dbdir = optarg;
			break;
		case 'T':
		case OPT_TAGS:
			st.tags = optarg;
			break;
		case OPT_NO_TARGET_DIRECTORY:
			s.no_target_directory = true;
			break;
		case 't':
			target_dir = optarg;
			break;
		case 'U':
			st.unprivileged = true;
			break;
		case 'f': {
			char *list = optarg;
			if (strtofflags(&list, &s.file_flags, nullptr) != 0)
				errx(EX_USAGE, "%s: invalid flag", list);
			s.set_flags = true;
			break;
		}
		case 'g':
			group_name = optarg;
			break;
		case 'M':
			s.no_mmap = true;
			break;
		case 'm':
			s.mode = parse_mode(optarg);
			mode_given = true;
			break;
		case 'o':
			owner_name = optarg;
			break;
		case 'p':
			s.preserve_times = true;
			s.compare = true;
			break;
		case 'S':
			s.safe_copy = true;
			break;
		case 's':
			s.strip = true;
			break;
		case OPT_STRIP_PROGRAM:
			if (*optarg == '\0')
				errx(EX_USAGE, "--strip-program: empty program name");
			s.strip_program = optarg;
			break;
		case 'v':
			s.verbose = true;
			break;
		case 'Z':
		case OPT_CONTEXT:
		case OPT_PRESERVE_CONTEXT:
			context = true;
			break;
		case OPT_HELP:
			answer_help_or_version("--help", usage_text(), option_lines(), EX_OSERR);
			break;
		case OPT_VERSION:
			answer_help_or_version("--version", usage_text(), option_lines(), EX_OSERR);
			break;
		default:
			exit_with_usage();
		}
	}
	s.noperands = argc - optind;
	s.operands = argv + optind;
	if (target_dir != nullptr && s.no_target_directory) {
		warnx("-t and -T may not be specified together");
		exit_with_usage();
	}
	if (target_dir != nullptr && s.directory_mode) {
		warnx("-d and -t may not be specified together");
		exit_with_usage();
	}
	if (target_dir != nullptr) {
		// The directory named first goes last, where the directory form
		// has it: the sources move one place down, over a word of the
		// options, which were read.
		if (s.noperands == 0)
			exit_with_usage();
		s.operands = argv + optind - 1;
		std::copy(argv + optind, argv + argc, s.operands);
		s.operands[s.noperands++] = const_cast<char *>(target_dir);
		s.target_directory = true;
	}
	if (s.no_target_directory && !s.directory_mode && s.noperands != 2)
		exit_with_usage();
	if (context)
		check_security_context();

	// Seen before DONTSTRIP can turn stripping off.
	if (s.strip && s.directory_mode) {
		warnx("-d and -s may not be specified together");
		exit_with_usage();
	}
	if (st.make_link && s.directory_mode) {
		warnx("-d and -l may not be specified together");
		exit_with_usage();
	}
	// A hard link is the source's own file: its attributes are not this
	// run's to change.
	if (st.make_link && makes_hard_link(st.link)) {
		const struct {
			bool given;
			const char *option;
		} attributes[] = {{mode_given, "-m"}, {owner_name != nullptr, "-o"}, {group_name != nullptr, "-g"},
				  {s.set_flags, "-f"}, {s.strip, "-s"}};
		for (const auto &a : attributes) {
			if (a.given) {
				warnx("-l %s and %s may not be specified together", link_flags, a.option);
				exit_with_usage();
			}
		}
	}
	if (getenv("DONTSTRIP") != nullptr) {
		warnx("DONTSTRIP set - will not strip installed binaries");
		s.strip = false;
	}
	if (s.noperands == 0 || (s.noperands == 1 && !s.directory_mode))
		exit_with_usage();
	// An empty source would be taken as the working directory by a link's
	// text, and named by no message of the run.
	for (int i = 0; st.make_link && i < s.noperands - 1; i++)
		if (*s.operands[i] == '\0')
			errx(EX_USAGE, "source operand %d is empty: -l links to no file", i + 1);
	// Found here rather than by the first record, after a file was installed.
	if (log_name != nullptr && st.tags != nullptr && !tags_fit_record(st.tags))
		errx(EX_USAGE, "-T: tags too long for the log");
	// The stripped result is compared with the old target, which must stay
	// in place until then: only the safe route keeps it.
	if (s.strip && s.compare)
		s.safe_copy = true;

	if (dbdir != nullptr)
		open_user_database(st, held, dbdir);
	// The group before the owner, so that its message wins when both fail.
	if (group_name != nullptr)
		s.gid = resolve_id(st, held, db_file::group, group_name, st.gname, log_name != nullptr);
	if (owner_name != nullptr)
		s.uid = resolve_id(st, held, db_file::passwd, owner_name, st.uname, log_name != nullptr);

	// Said once the command line is taken: a refusal above comes alone.
	bool digest_unused = st.digest != digest_kind::none && log_name == nullptr;
	// The log is only named here: open_log makes it once nothing can be
	// refused any more.
	st.log_name = log_name;
	if (log_name == nullptr)
		st.digest = digest_kind::none; // nothing to log it in
	prepare_stage_paths(s, held);
	if (digest_unused)
		warnx("-h has no effect without -L");
	return s;
}

void exit_with_usage()
{
	exit_with_usage_text(USAGE, EX_USAGE);
}

std::string_view usage_text()
{
	return USAGE;
}

uint32_t parse_id(const char *text, const char *kind)
{
	char *end;

	// strtoul would skip blanks and take a sign, negating a minus: "-0"
	// would be the superuser, "+1" or " 1" user 1. Only an operand that
	// begins with a digit is a number; an empty one is none either (it
	// would convert to 0).
	if (*text < '0' || *text > '9')
		errx(EX_NOUSER, "unknown %s %s", kind, text);

	errno = 0;
	unsigned long id = strtoul(text, &end, 10);
	if (errno != 0)
		err(EX_NOUSER, "%s", text);
	if (*end != '\0')
		errx(EX_NOUSER, "unknown %s %s", kind, text);
	// Larger values would wrap around to another id (4294967296 to 0).
	if (id > UINT32_MAX)
		errc(EX_NOUSER, ERANGE, "%s", text);
	return static_cast<uint32_t>(id);
}
