// install: copy files into place, or create directories, with the requested
// owner, group, mode and file flags.
#include <csignal>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "contents.h"
#include "diagnostics.h"
#include "directories.h"
#include "fileflags.h"
#include "help.h"
#include "held.h"
#include "install.h"
#include "install_file.h"
#include "metalog.h"
#include "settings.h"
#include "split_path.h"
#include "stage_paths.h"
#include "stdfds.h"
#include "targets.h"
#include "usage.h"

namespace {

// What the operands ask for, once the last one was looked at.
enum class form { directories, into_directory, one_file };

// The directory that holds the last operand, opened; its name in it.
void open_target_dir(const install_settings &s, const char *last, target_dir &dir)
{
	path_split sp = split_path(last);
	if (sp.name.empty() || sp.name == "." || sp.name == "..") {
		// A path that names no entry in a directory ("x/", "x/.", "x/..")
		// is taken whole: a copy's exclusive creation there is refused. A
		// link's temporary would be made in x: x is held as any directory
		// of a target, and when it cannot be opened nothing is made.
		dir = {AT_FDCWD, 0, last};
		path_buffer head;
		if (!s.stage.make_link || sp.head.empty() || sp.head.size() >= sizeof head)
			return;
		memcpy(head, sp.head.data(), sp.head.size());
		head[sp.head.size()] = '\0';
		int fd = open(head, O_PATH | O_DIRECTORY | O_CLOEXEC);
		dir = {fd, fd < 0 ? errno : 0, sp.name.empty() ? "." : sp.name.data()};
		return;
	}
	// A target path that the kernel would not take whole is not made
	// through its directory either.
	path_buffer text;
	if (strlen(last) >= sizeof text || !directory_of(last, text)) {
		dir = {-1, ENAMETOOLONG, sp.name.data()};
		return;
	}
	int fd = open(text, O_PATH | O_DIRECTORY | O_CLOEXEC);
	dir = {fd, fd < 0 ? errno : 0, sp.name.data()};
}

// A last operand "x/" whose x is no directory names neither a file to make
// nor a directory to fill: x is named, not what creating "x/" would say.
void refuse_slash_on_file(const char *last)
{
	size_t n = strlen(last);
	if (n < 2 || last[n - 1] != '/')
		return;
	while (n > 1 && last[n - 1] == '/')
		n--;
	errc(EX_OSERR, ENOTDIR, "%.*s", static_cast<int>(n), last);
}

// Decides the form from the last operand; ends the run for more than two
// operands (or -t) whose last is not a directory, and under -T for a
// target that is one. dir holds the targets: the last
// operand itself, opened, when it is a directory (links followed), else
// the directory that holds it; target is then the last operand's status,
// taken here once for install_file as well. held: dir holds what -D made
// (see make_target_directories), which is used, never reached again by
// its path: another user may have swapped it for a link since.
form resolve(const install_settings &s, bool held, target_status &target, target_dir &dir)
{
	if (s.directory_mode)
		return form::directories;
	const char *last = s.operands[s.noperands - 1];
	if (held && dir.name == nullptr) {
		if (s.no_target_directory)
			errc(EX_OSERR, EISDIR, "%s", last);
		return form::into_directory;
	}
	// -T: the last operand is the target even where it is a directory.
	int fd = s.no_target_directory || held ? -1 : open(last, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0 && !held && errno == ENOTDIR && s.noperands == 2 && !s.no_target_directory && !s.target_directory)
		refuse_slash_on_file(last);
	if (fd < 0) {
		if (!held)
			open_target_dir(s, last, dir);
		target = query_target(dir.fd, dir.name);
		bool is_dir = target.kind == target_status::found && S_ISDIR(target.sb.st_mode);
		if (is_dir && s.no_target_directory)
			errc(EX_OSERR, EISDIR, "%s", last);
		// A directory made there since the open is one all the same.
		if (is_dir)
			fd = openat(dir.fd, dir.name, O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (fd >= 0 && dir.fd >= 0)
			close(dir.fd);
	}
	if (fd >= 0) {
		// The process ends with the run: the exit closes what is held.
		// The directory's flags hold for the run only where no other
		// user may change them meanwhile: its owner can at any time.
		file_status sb;
		bool no_flags = file_fstat(fd, &sb) == 0 && sb.st_flags == 0 && (sb.st_uid == 0 || sb.st_uid == geteuid());
		dir = {fd, 0, nullptr, no_flags};
		return form::into_directory;
	}
	if (s.noperands > 2 || s.target_directory) {
		if (target.kind == target_status::found)
			warnx("target `%s' is not a directory", last);
		else
			warnx("target directory `%s' does not exist", last);
		exit_with_usage();
	}
	return form::one_file;
}

// The two-operand form: the target's status was taken by resolve; an
// existing target that may not be replaced is refused.
void install_one(const install_settings &s, run_held &held, const target_dir &dir,
		 const target_status &target)
{
	install_file(s, held, s.operands[0], s.operands[1], {false, true, unusable_target::refuse}, dir, &target);
}

// The directory form: one entry inside the directory for each source; a
// target there that may not be replaced is skipped with a warning.
void install_into(const install_settings &s, run_held &held, const target_dir &into)
{
	const char *dir = s.operands[s.noperands - 1];
	for (int i = 0; i < s.noperands - 1; i++)
		install_file(s, held, s.operands[i], dir, {true, i == s.noperands - 2, unusable_target::skip},
			     into);
}

} // namespace

int main(int argc, char *argv[])
{
	ensure_std_descriptors();
	setprogname(argv[0]);
	if (argc > 1)
		answer_help_or_version(argv[1], usage_text(), option_lines(), EX_OSERR);
	// getopt names the program by argv[0] in its own reports: let that be
	// the same name as in every other message.
	if (argv[0] != nullptr)
		argv[0] = const_cast<char *>(getprogname());

	run_held held;
	const install_settings s = parse_command_line(argc, argv, held);

	target_status target;
	target_dir dir;
	bool made = s.make_parents && !s.directory_mode && make_target_directories(s, held, dir);
	form f = resolve(s, made, target, dir);
	check_entries(s, held, f == form::into_directory, dir);
	// A write beyond the file-size limit then fails, and the half-written
	// file is removed or the log's record refused, instead of the process
	// being killed over it.
	signal(SIGXFSZ, SIG_IGN);
	open_log(s, held);

	// A SIGCHLD ignored by the caller would make the wait for the strip
	// program fail after a successful strip, and the installed file be
	// removed over it.
	if (s.strip)
		signal(SIGCHLD, SIG_DFL);

	switch (f) {
	case form::directories:
		make_directories(s, held);
	case form::into_directory:
		install_into(s, held, dir);
		break;
	case form::one_file:
		install_one(s, held, dir, target);
		break;
	}
	exit(EX_OK);
}
