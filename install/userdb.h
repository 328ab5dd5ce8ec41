// A strict reader of user and group databases in the colon format
// ("name:password:uid:gid:gecos:home:shell", "name:password:gid:members"),
// for the files of an image under construction. Lines that are not exactly
// of that form are skipped; nothing here asks the system's name services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

/// The longest name taken from a database, terminator included.
inline constexpr size_t DB_NAME_MAX = 256;

/// Lines longer than this are skipped whole.
inline constexpr size_t DB_LINE_MAX = 4096;

enum class db_file { passwd, group };

struct db_entry {
	std::string_view name; ///< points into the line
	uint32_t id;
};

/// Reads one line (without its newline) of a passwd (7 fields) or group (4
/// fields) file. It is taken when it has exactly that many fields, a name of
/// 1 to DB_NAME_MAX - 1 bytes without blanks, control characters or a
/// leading '+', '-' or '#', and ids of decimal digits below 4294967295
/// (passwd: the gid field is checked too). false for anything else.
bool parse_db_line(db_file kind, std::string_view line, db_entry *e);

enum class db_result { found, absent, failed };

/// Scans the database open on fd from its start for the first entry named
/// name. found with *id set; absent; failed with errno after a read error.
db_result db_find_name(int fd, db_file kind, std::string_view name, uint32_t *id);

/// Scans the database open on fd from its start for the first entry with
/// the id, and copies its name, terminated, into name.
db_result db_find_id(int fd, db_file kind, uint32_t id, char (&name)[DB_NAME_MAX]);

/// Opens the file name in the directory dirfd for reading: no symbolic link
/// is followed at the last component, and only a regular file is taken
/// (EFTYPE otherwise). The descriptor, or -1 with errno.
int db_open(int dirfd, const char *name);
