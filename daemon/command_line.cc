// daemon's command line: the options, the operands, and the answers to
// --help and --version.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"
#include "help.h"
#include "same_file.h"
#include "split_path.h"

namespace {

constexpr std::string_view USAGE_TEXT =
	"usage: daemon [-cfr] [-p pidfile] [-u user] command arguments ...\n";

// What --help adds behind the usage text.
constexpr std::string_view OPTIONS_TEXT =
	"  -c           change the working directory to /\n"
	"  -f           redirect standard input, output and error to /dev/null\n"
	"  -l facility  syslog facility of -S (default daemon)\n"
	"  -m mask      streams that -o and -S capture: 1 output, 2 error, 3 both (default)\n"
	"  -o file      append the command's output to file; SIGHUP reopens it\n"
	"  -P pidfile   pidfile of the supervisor, removed when the supervision ends\n"
	"  -p pidfile   pidfile of the command; refuse to start while another holds it\n"
	"  -R seconds   restart the command this many seconds after it ends (implies -r)\n"
	"  -r           restart the command one second after it ends\n"
	"  -S           send each line of the command's output to syslog\n"
	"  -s priority  syslog priority of -S (default notice)\n"
	"  -T tag       syslog tag of -S (default: the command word's last component)\n"
	"  -t title     process title of the supervisor\n"
	"  -u user      run the command with this user's credentials and login context\n"
	"  --stop-timeout=seconds  SIGKILL to the command's process group this long after SIGTERM\n"
	"  --restart-max=seconds   double the pause after each run shorter than this, up to this\n"
	"  --restart-limit=n       give up after n runs in a row shorter than --restart-max (10 s)\n"
	"  --wait                  return once the command started: 0, or 1 and why it did not\n"
	"  --ready=notify|fd:N     return once the command says it is ready (implies --wait)\n"
	"  --ready-timeout=seconds stop a command not ready by then (default 60)\n"
	"  --help                  print this help and exit\n"
	"  --version               print the program's name and version and exit\n";

// The long options, each with a code above every option letter. Reading
// stops at the command word as for the letters ('+' in OPTION_LETTERS).
enum long_option : int {
	OPT_STOP_TIMEOUT = 256,
	OPT_RESTART_MAX,
	OPT_RESTART_LIMIT,
	OPT_WAIT,
	OPT_READY,
	OPT_READY_TIMEOUT,
};

constexpr char OPTION_LETTERS[] = "+cfp:ru:P:o:Ss:l:T:m:R:t:";

constexpr option LONG_OPTIONS[] = {
	{"stop-timeout", required_argument, nullptr, OPT_STOP_TIMEOUT},
	{"restart-max", required_argument, nullptr, OPT_RESTART_MAX},
	{"restart-limit", required_argument, nullptr, OPT_RESTART_LIMIT},
	{"wait", no_argument, nullptr, OPT_WAIT},
	{"ready", required_argument, nullptr, OPT_READY},
	{"ready-timeout", required_argument, nullptr, OPT_READY_TIMEOUT},
	{nullptr, 0, nullptr, 0},
};

// The highest descriptor that --ready=fd:N takes: the kernel's bound on a
// process's descriptors.
constexpr unsigned READY_FD_MAX = 1048576;

struct syslog_name {
	std::string_view name;
	int value;
};

constexpr syslog_name PRIORITIES[] = {
	{"emerg", LOG_EMERG},	{"alert", LOG_ALERT},	{"crit", LOG_CRIT}, {"err", LOG_ERR},
	{"warning", LOG_WARNING}, {"notice", LOG_NOTICE}, {"info", LOG_INFO}, {"debug", LOG_DEBUG},
};

constexpr syslog_name FACILITIES[] = {
	{"auth", LOG_AUTH},	{"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},	  {"daemon", LOG_DAEMON},
	{"ftp", LOG_FTP},	{"kern", LOG_KERN},	    {"lpr", LOG_LPR},	  {"mail", LOG_MAIL},
	{"news", LOG_NEWS},	{"syslog", LOG_SYSLOG},	    {"user", LOG_USER},	  {"uucp", LOG_UUCP},
	{"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1},	    {"local2", LOG_LOCAL2}, {"local3", LOG_LOCAL3},
	{"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},	    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

[[noreturn]] void usage()
{
	exit_with_usage_text(USAGE_TEXT, 1);
}

// A usage error with a message of its own in front of the usage text.
[[noreturn]] void usage_because(const char *what, const char *arg)
{
	warnx("%s: %s", what, arg);
	usage();
}

// The value of a syslog name, or -1.
template <size_t N> int lookup(const syslog_name (&table)[N], std::string_view name)
{
	for (const syslog_name &entry : table)
		if (entry.name == name)
			return entry.value;
	return -1;
}

// A positive whole number, digits only; 0 for anything else.
unsigned parse_positive(const char *arg)
{
	unsigned long value = 0;
	if (*arg == '\0')
		return 0;
	for (const char *p = arg; *p != '\0'; p++) {
		if (*p < '0' || *p > '9')
			return 0;
		value = value * 10 + static_cast<unsigned long>(*p - '0');
		if (value > 1000000000UL)
			return 0;
	}
	return static_cast<unsigned>(value);
}

// --ready's value: "notify", or "fd:N" with N a descriptor from 3 on (the
// standard three are the command's streams) below the descriptor limit.
// False for anything else.
bool parse_readiness(const char *arg, settings &s)
{
	if (strcmp(arg, "notify") == 0) {
		s.ready = readiness_kind::notify;
		return true;
	}
	if (strncmp(arg, "fd:", 3) != 0)
		return false;
	unsigned n = parse_positive(arg + 3);
	// Nor one that the descriptor limit puts out of reach.
	rlimit limit;
	if (n <= STDERR_FILENO || n > READY_FD_MAX || (getrlimit(RLIMIT_NOFILE, &limit) == 0 && n >= limit.rlim_cur))
		return false;
	s.ready = readiness_kind::fd;
	s.ready_fd = static_cast<int>(n);
	return true;
}

// The value of a long option that takes a positive number, or a usage error.
unsigned positive(const char *arg, const char *what)
{
	unsigned value = parse_positive(arg);
	if (value == 0)
		usage_because(what, arg);
	return value;
}

// True when both paths name one file: the same inode where both exist, else
// the same last component in the same directory.
bool same_file(const char *a, const char *b)
{
	struct stat sa, sb;
	if (lstat(a, &sa) == 0 && lstat(b, &sb) == 0)
		return same_inode(sa, sb);
	if (split_path(a).name != split_path(b).name)
		return false;
	char dir_a[PATH_MAX], dir_b[PATH_MAX];
	return directory_of(a, dir_a) && directory_of(b, dir_b) && stat(dir_a, &sa) == 0 &&
	       stat(dir_b, &sb) == 0 && same_inode(sa, sb);
}

// Two options that would open one file are a usage error: the log would be
// written into a pidfile and removed with it.
void refuse_same_file(char option_a, const char *a, char option_b, const char *b)
{
	if (a == nullptr || b == nullptr || !same_file(a, b))
		return;
	warnx("-%c %s and -%c %s name the same file", option_a, a, option_b, b);
	usage();
}

// The command word's last component: the tag of -S without -T.
const char *default_tag(const char *command_word)
{
	return command_word + split_path(command_word).head.size();
}

} // namespace

settings parse_command_line(int argc, char *argv[])
{
	// Long options exist only as the whole first argument.
	if (argc > 1)
		answer_help_or_version(argv[1], USAGE_TEXT, OPTIONS_TEXT, 1);
	settings s;
	// '+' makes glibc's getopt stop at the first operand, as POSIX has it, so
	// that the command word and everything behind it reach the command
	// untouched. A leading '-' would make glibc return each operand as an
	// option of value 1 and parse on behind it.
	int ch;
	while ((ch = getopt_long(argc, argv, OPTION_LETTERS, LONG_OPTIONS, nullptr)) != -1) {
		switch (ch) {
		case 'c':
			s.keep_directory = 0;
			break;
		case 'f':
			s.keep_streams = 0;
			break;
		case 'p':
			s.pidfile_path = optarg;
			break;
		case 'r':
			s.restart = true;
			break;
		case 'u':
			s.user_name = optarg;
			break;
		case 'P':
			s.supervisor_pidfile_path = optarg;
			break;
		case 'o':
			s.log_path = optarg;
			break;
		case 'S':
			s.use_syslog = true;
			break;
		case 's':
			s.syslog_priority = lookup(PRIORITIES, optarg);
			if (s.syslog_priority == -1)
				usage_because("unknown priority", optarg);
			s.use_syslog = true;
			break;
		case 'l':
			s.syslog_facility = lookup(FACILITIES, optarg);
			if (s.syslog_facility == -1)
				usage_because("unknown facility", optarg);
			s.use_syslog = true;
			break;
		case 'T':
			s.syslog_tag = optarg;
			s.use_syslog = true;
			break;
		case 'm':
			if (strcmp(optarg, "1") != 0 && strcmp(optarg, "2") != 0 && strcmp(optarg, "3") != 0)
				usage_because("invalid mask", optarg);
			s.capture = static_cast<unsigned>(*optarg - '0');
			break;
		case 'R':
			s.restart_delay = parse_positive(optarg);
			if (s.restart_delay == 0)
				usage_because("invalid restart delay", optarg);
			s.restart = true;
			break;
		case 't':
			s.title = optarg;
			break;
		case OPT_STOP_TIMEOUT:
			s.stop_timeout = positive(optarg, "invalid stop timeout");
			break;
		case OPT_RESTART_MAX:
			s.restart_max = positive(optarg, "invalid restart maximum");
			break;
		case OPT_RESTART_LIMIT:
			s.restart_limit = positive(optarg, "invalid restart limit");
			break;
		case OPT_WAIT:
			s.wait_start = true;
			break;
		case OPT_READY:
			if (!parse_readiness(optarg, s))
				usage_because("invalid readiness", optarg);
			break;
		case OPT_READY_TIMEOUT:
			s.ready_timeout = positive(optarg, "invalid ready timeout");
			break;
		default:
			usage();
		}
	}
	if (optind >= argc)
		usage();
	s.command = argv + optind;
	if (s.use_syslog && s.syslog_tag == nullptr)
		s.syslog_tag = default_tag(s.command[0]);
	refuse_same_file('p', s.pidfile_path, 'P', s.supervisor_pidfile_path);
	refuse_same_file('p', s.pidfile_path, 'o', s.log_path);
	refuse_same_file('P', s.supervisor_pidfile_path, 'o', s.log_path);
	return s;
}
