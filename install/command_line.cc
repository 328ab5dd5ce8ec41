// The command line: options and operands into the settings record, the
// rules between options, and the owner and group resolved into ids.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <string_view>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "install.h"
#include "errno_keeper.h"
#include "setmode.h"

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

// A name in the database is taken before the text is read as a number.
uint32_t resolve_group(const char *name)
{
	struct group *gr = getgrnam(name);
	return gr != nullptr ? gr->gr_gid : parse_id(name, "group");
}

uint32_t resolve_owner(const char *name)
{
	struct passwd *pw = getpwnam(name);
	return pw != nullptr ? pw->pw_uid : parse_id(name, "user");
}

} // namespace

install_settings parse_command_line(int argc, char *argv[])
{
	install_settings s;
	const char *group_name = nullptr;
	const char *owner_name = nullptr;
	int ch;

	// "+": operands end the options, as POSIX wants, whatever the environment.
	while ((ch = getopt(argc, argv, "+B:bCcdf:g:Mm:o:pSsv")) != -1) {
		switch (ch) {
		case 'B':
			// An empty suffix would name the target itself as its backup.
			if (*optarg == '\0')
				exit_with_usage();
			s.backup_suffix = optarg;
			s.make_backup = true;
			break;
		case 'b':
			s.make_backup = true;
			break;
		case 'C':
			s.compare = true;
			break;
		case 'c':
			break;
		case 'd':
			s.directory_mode = true;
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
		case 'v':
			s.verbose = true;
			break;
		default:
			exit_with_usage();
		}
	}
	s.noperands = argc - optind;
	s.operands = argv + optind;

	// Seen before DONTSTRIP can turn stripping off.
	if (s.strip && s.directory_mode) {
		warnx("-d and -s may not be specified together");
		exit_with_usage();
	}
	if (getenv("DONTSTRIP") != nullptr) {
		warnx("DONTSTRIP set - will not strip installed binaries");
		s.strip = false;
	}
	if (s.noperands == 0 || (s.noperands == 1 && !s.directory_mode))
		exit_with_usage();
	// The stripped result is compared with the old target, which must stay
	// in place until then: only the safe route keeps it.
	if (s.strip && s.compare)
		s.safe_copy = true;

	// The group before the owner, so that its message wins when both fail.
	if (group_name != nullptr)
		s.gid = resolve_group(group_name);
	if (owner_name != nullptr)
		s.uid = resolve_owner(owner_name);
	return s;
}

void remove_keeping_errno(const char *path)
{
	errno_keeper keep;
	(void)unlink(path);
}

void exit_with_usage()
{
	(void)!write(STDERR_FILENO, USAGE.data(), USAGE.size());
	exit(EX_USAGE);
}

std::string_view usage_text()
{
	return USAGE;
}

uint32_t parse_id(const char *text, const char *kind)
{
	char *end;

	// strtoul would take a minus sign and negate: "-0" would be the
	// superuser and "-18446744073709551615" user 1.
	const char *p = text;
	while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
		p++;
	if (*p == '-')
		errx(EX_NOUSER, "unknown %s %s", kind, text);

	errno = 0;
	unsigned long id = strtoul(text, &end, 10);
	if (errno != 0)
		err(EX_NOUSER, "%s", text);
	// An empty operand converts to 0 without complaint; it must not
	// become the superuser's id.
	if (*end != '\0' || end == text)
		errx(EX_NOUSER, "unknown %s %s", kind, text);
	// Larger values would wrap around to another id (4294967296 to 0).
	if (id > UINT32_MAX)
		errc(EX_NOUSER, ERANGE, "%s", text);
	return static_cast<uint32_t>(id);
}

void print_verbose(const install_settings &s, const char *from, const char *to)
{
	if (s.verbose)
		printf("install: %s -> %s\n", from, to);
}
