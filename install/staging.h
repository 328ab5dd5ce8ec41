// What the options of links and of the metadata log ask for: -l, -L, -D,
// -h, -T, -U and -N, resolved by parse_command_line into a part of the
// settings record.
#pragma once

#include <climits>
#include <cstddef>

#include "digest.h"
#include "link_flags.h"
#include "userdb.h"

struct staging {
	bool make_link = false;          ///< -l: a link at the target instead of a copy
	link_kind link = link_kind::hard;
	bool unprivileged = false;       ///< -U: owner, group and flags only logged
	digest_kind digest = digest_kind::none; ///< -h, when there is a log
	const char *tags = nullptr;      ///< -T
	int log_fd = -1;                 ///< -L, open for appending (and reading)
	const char *log_name = nullptr;
	int log_lock_fd = -1;            ///< the lock file beside the log, which its writers take
	const char *dbdir = nullptr;     ///< -N, with its two files open
	int passwd_fd = -1;
	int group_fd = -1;
	/// -D, absolute and lexically normal ("/" without -D); cwd the working
	/// directory, absolute, that relative paths are taken from.
	/// Both begin as "/", the rest of each left unwritten until used: a
	/// whole buffer cleared at start-up costs more than the program's file
	/// work for one small file.
	const char *destdir_name = nullptr; ///< -D as given, for messages
	char destdir[PATH_MAX];
	char cwd[PATH_MAX];
	/// -D's directory as the kernel resolved it once for the run: "" when
	/// it cannot be told, or without -D.
	char destdir_resolved[PATH_MAX];
	/// The names that -o and -g give, for the log: "" when none was given
	/// or the id has no name (then the id is logged).
	char uname[DB_NAME_MAX] = "";
	char gname[DB_NAME_MAX] = "";

	staging()
	{
		destdir[0] = cwd[0] = '/';
		destdir[1] = cwd[1] = '\0';
		destdir_resolved[0] = '\0';
	}

	bool logging() const { return log_fd >= 0; }
	/// -l r, a or m: the link's contents are worked out from the paths.
	bool path_links() const { return make_link && link != link_kind::hard && link != link_kind::symbolic; }
};
