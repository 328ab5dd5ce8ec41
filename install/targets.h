// install: the targets. The old target's status as found, the directory
// that holds the targets, held open, and the buffer that every composed
// path fits in.
#pragma once

#include <climits>
#include <cstdint>

#include "fileflags.h"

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
