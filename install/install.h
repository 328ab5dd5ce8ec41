// install: the settings record and the routines of the installer.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

#include "fileflags.h"

/// The id with all 32 bits set: no owner or group was asked for.
inline constexpr uint32_t ID_NOT_GIVEN = 0xffffffffu;

/// What the command line asked for. Filled by main before any file is
/// touched, only read afterwards.
struct settings {
	const char *backup_suffix = ".old"; ///< points into the command line
	uint16_t mode = 0755;
	bool make_backup = false;
	bool compare = false;
	bool no_mmap = false;
	bool preserve_times = false;
	bool safe_copy = false;
	bool strip = false;
	bool verbose = false;
	uint32_t gid = ID_NOT_GIVEN;
	uint32_t uid = ID_NOT_GIVEN;
};

extern settings install_settings;

/// Per-call flags of install_file.
enum call_flags : uint32_t {
	DIR_TARGET = 0x1, ///< the target is a directory: install under the source's last component
	SET_FLAGS = 0x2,  ///< -f gave the file flags to set
};

/// The immutable and append-only flags, cleared before a file is removed,
/// renamed, re-owned or re-moded.
inline constexpr unsigned long NO_CHANGE_FLAGS = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

inline constexpr int64_t COPY_MAP_LIMIT = 8388608;
inline constexpr uint64_t COMPARE_SIZE_LIMIT = 16777216;
inline constexpr size_t IO_CHUNK_SIZE = 65536;

/// A path buffer: every composed path (directory-form target, temporary
/// name, backup name) fits in PATH_MAX bytes with its terminator.
using path_buffer = char[PATH_MAX];

/// Removes path, keeping errno, so that a message after it tells the failure
/// that led to the removal.
void remove_keeping_errno(const char *path);

/// Writes the usage text to standard error and exits with status 64.
[[noreturn]] void exit_with_usage();

/// The usage text that exit_with_usage writes.
std::string_view usage_text();

/// Turns a decimal owner or group operand into an id, or exits with status
/// 67. kind ("user" or "group") serves the message only.
uint32_t parse_id(const char *text, const char *kind);

/// Creates every directory along each operand and gives each operand the
/// requested owner, group and mode. Exits 0 after the last, 71 on failure.
[[noreturn]] void make_directories(char **operands);

/// Installs source at target (inside it with DIR_TARGET). Returns when done,
/// or after warning about a target that is not a regular file; ends the
/// process on any other failure.
void install_file(const char *source, const char *target, unsigned long fset, uint32_t flags);

/// true when fd may be read through a memory mapping (-M not given, and the
/// file system is of the "ufs" or "cd9660" class).
bool can_map_file(int fd);

/// Writes the whole contents of from_fd into to_fd; returns only on success.
/// On a read or write failure to_name is removed and the process exits 71.
void copy_contents(int from_fd, const char *from_name, int to_fd, const char *to_name, int64_t size);

/// 0 when both open files hold the same bytes; non-zero when they differ or
/// cannot be compared (also for sizes above COMPARE_SIZE_LIMIT). Never exits.
int compare_contents(int fd1, uint64_t size1, int fd2, uint64_t size2);

/// Creates the temporary file beside target ("INS@" and four characters) in
/// temp; returns its descriptor (read-write). Exits 71 on failure.
int create_temporary(const char *target, path_buffer &temp);

/// Renames target to target followed by the backup suffix. temp, when not
/// null, is removed when the backup fails. Exits 71 on failure.
void backup_target(const char *target, const char *temp);

/// Puts the temporary file temp in target's place (backup first when asked),
/// closes working_fd and returns the target reopened read-only.
int replace_target(const char *source, const char *target, unsigned long old_flags, const char *temp, int working_fd);

/// Runs the strip program on written, closes working_fd and returns written
/// reopened read-only. Exits 70, 71 or 75 on failure.
int strip_file(const char *written, const char *target, int working_fd);

/// Compares the stripped temporary with the old target (status old, taken
/// before anything changed). Closes stripped_fd and returns the old target's
/// descriptor; sets *contents_match when the old target is kept.
int compare_stripped(int stripped_fd, const char *temp, const char *target, const file_status &old, bool *contents_match);
