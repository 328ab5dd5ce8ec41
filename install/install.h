// install: the settings record and the routines of the installer.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "fileflags.h"
#include "staging.h"

struct run_held;

/// The id with all 32 bits set: no owner or group was asked for.
inline constexpr uint32_t ID_NOT_GIVEN = 0xffffffffu;

/// What the command line asked for, with every rule that ties options
/// together already applied. Filled once by parse_command_line, const
/// afterwards and passed on as const install_settings&; it holds no
/// descriptor: what the run opens is in its run_held record.
struct install_settings {
	const char *backup_suffix = ".old"; ///< points into the command line
	/// The backup's name: the target and the suffix; NAME.~N~, N one more
	/// than the highest there; numbered where such a backup exists.
	enum class backup_kind : uint8_t { simple, numbered, existing } backup = backup_kind::simple;
	uint16_t mode = 0755;
	bool make_backup = false;
	bool compare = false;
	bool no_mmap = false; ///< -M: accepted; no file is ever mapped
	bool preserve_times = false;
	/// -S, and also -s with -C: the stripped result is compared with the
	/// old target, which must stay in place until then.
	bool safe_copy = false;
	bool strip = false; ///< -s, unless DONTSTRIP is set
	const char *strip_program = nullptr; ///< --strip-program, else STRIPBIN
	bool verbose = false;
	bool directory_mode = false;
	bool target_directory = false;    ///< -t: the last operand must be a directory
	bool no_target_directory = false; ///< -T without staging: the last operand is the target itself
	bool make_parents = false;        ///< -D without staging: the targets' missing directories are made
	bool set_flags = false;      ///< -f given: the files get exactly file_flags
	unsigned long file_flags = 0; ///< the set parsed from -f
	uint32_t gid = ID_NOT_GIVEN;
	uint32_t uid = ID_NOT_GIVEN;
	int noperands = 0;
	char **operands = nullptr; ///< the operands, at least one
	staging stage;             ///< links and the metadata log
};

/// What install_file does with an existing target that is of a type it may
/// not replace: the two-operand form refuses it (status 71), the directory
/// form warns and goes on with the next operand.
enum class unusable_target : uint8_t { refuse, skip };

/// The per-call flags of install_file.
struct call_flags {
	bool into_directory = false; ///< the target is a directory: install under the source's last component
	bool last_call = false;      ///< the process exits right after: its descriptors are left to the exit
	unusable_target unusable = unusable_target::refuse;
};

/// The immutable and append-only flags, cleared before a file is removed,
/// renamed, re-owned or re-moded.
inline constexpr unsigned long NO_CHANGE_FLAGS = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

/// A path buffer: every composed path (directory-form target, temporary
/// name, backup name) fits in PATH_MAX bytes with its terminator.
using path_buffer = char[PATH_MAX];

/// The old target as found before anything changed. A symbolic link counts
/// as what it points to; a link that points to nothing (dangling) counts as
/// an old target whose contents differ, to be replaced like any other.
struct target_status {
	enum kind_type : uint8_t { absent, found, dangling } kind = absent;
	bool is_link = false; ///< the name itself is a symbolic link
	file_status sb{};     ///< found: the status of the file (links followed)
	bool exists() const { return kind != absent; }
};

/// The status of the target, name in the directory dir: the name is looked
/// at without following a link first, so that a dangling link is told from
/// an absent target.
target_status query_target(int dir, const char *name);

/// The directory that holds the targets, opened (O_PATH) before the entries
/// are checked and held to the end: the checks and every stage reach the
/// targets through it, so that a directory that another user swaps for a
/// link after the checks steers nothing elsewhere.
struct target_dir {
	/// -1 when it cannot be opened (error: why); AT_FDCWD, with the whole
	/// path as name, for a target path that names no entry in a directory
	/// ("x/", "x/."), where nothing can be made; for a link, whose
	/// temporary would go in x, x itself with the name "." or "..".
	int fd = -1;
	int error = 0;
	const char *name = nullptr; ///< the two-operand form: the target's name in fd
	/// The directory form: the directory shows none of the flags (nodump)
	/// that a file created in it could take from it, so such a file has
	/// none. Looked at once for the run, and only trusted in a directory
	/// of root's or the installing user's (an owner may set nodump at any
	/// time); false where not known.
	bool passes_no_flags = false;
};

/// Parses the options and operands, applies DONTSTRIP and the rules between
/// options, and resolves the owner and group into ids. Ends the process on
/// every failure (statuses 64 and 67), before any file is touched. What
/// that opens or resolves (-N's files, -D's directory) goes into held.
install_settings parse_command_line(int argc, char *argv[], run_held &held);

/// -L: opens the log named in st into held, for appending and for reading the records
/// that hard links copy, without following a link; only a regular file is
/// taken, and one that cannot be read is refused. Then takes the lock file
/// beside it (take_log). Called once nothing can be refused any more, so
/// that a refused command line makes no log. Ends the process (status 71)
/// on a failure.
void open_log(const staging &st, run_held &held);

/// -D without staging: makes the missing directories of the targets of
/// the file forms (the last operand itself in the directory form), as -d
/// makes the parents of its operands, and holds what it reached in made:
/// the directory form's directory (name null), or the target's directory
/// and the target's name in it. false where it holds nothing (a target
/// without a directory part, "x/.."). Ends the process on a failure.
bool make_target_directories(const install_settings &s, const run_held &held, target_dir &made);

/// Writes the usage text to standard error and exits with status 64.
[[noreturn]] void exit_with_usage();

/// The usage text that exit_with_usage writes.
std::string_view usage_text();

/// What --help prints behind the usage text: one line per option.
std::string_view option_lines();

/// Turns a decimal owner or group operand into an id, or exits with status
/// 67. kind ("user" or "group") serves the message only. Only an operand
/// that begins with a digit is a number: a sign or a blank makes none.
uint32_t parse_id(const char *text, const char *kind);

/// Prints the -v line "install: FROM -> TO" on standard output.
void print_verbose(const install_settings &s, const char *from, const char *to);

/// Creates every directory along each operand and gives each operand the
/// requested owner, group and mode. Exits 0 after the last, 71 on failure.
[[noreturn]] void make_directories(const install_settings &s, const run_held &held);

/// Installs source at target (inside it with into_directory): a copy, or a
/// link of the kind that -l asked for. known is the target's status when
/// the caller took it already (not in the directory form), so that it is
/// not taken again. dir holds the target (the directory itself in the
/// directory form); every stage reaches the target through it. held is
/// the run's. Returns when done, or after warning about a target of a type
/// it may not replace (unusable_target::skip); ends the process on any
/// other failure.
void install_file(const install_settings &s, run_held &held, const char *source, const char *target,
		  call_flags flags, const target_dir &dir, const target_status *known = nullptr);
