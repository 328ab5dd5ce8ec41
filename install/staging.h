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
	const char *log_name = nullptr;  ///< -L, opened by open_log into the run's held record
	const char *dbdir = nullptr;     ///< -N, its two files open in the run's held record
	/// -D, absolute and lexically normal ("/" without -D); cwd the working
	/// directory, absolute, that relative paths are taken from.
	/// Both begin as "/", the rest of each left unwritten until used: a
	/// whole buffer cleared at start-up costs more than the program's file
	/// work for one small file.
	const char *destdir_name = nullptr; ///< -D as given, for messages
	char destdir[PATH_MAX];
	char cwd[PATH_MAX];
	/// The names that -o and -g give, for the log: "" when none was given
	/// or the id has no name (then the id is logged).
	char uname[DB_NAME_MAX] = "";
	char gname[DB_NAME_MAX] = "";

	staging()
	{
		destdir[0] = cwd[0] = '/';
		destdir[1] = cwd[1] = '\0';
	}

	/// -l r, a or m: the link's contents are worked out from the paths.
	bool path_links() const { return make_link && link != link_kind::hard && link != link_kind::symbolic; }
};
