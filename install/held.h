// What a run of install holds apart from its settings: the descriptors
// that it opened (the log, its lock file, the image's user database), -D's
// directory as the kernel resolved it, and what it learns of its devices
// and of the names of owners and groups.
// main builds the one record of the run; the settings stay as parsed.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device_answers.h"
#include "userdb.h"

// The last names the log looked up by id: a run installs many files of
// one owner, and the database is not read again for each. Owners and
// groups have caches of their own: a record looks up one of each, and the
// group's lookup must not reuse the slot that holds the owner's name just
// returned.
struct name_cache {
	struct cached_name {
		uint32_t id;
		char name[DB_NAME_MAX];
	};
	static constexpr int CACHED_NAMES = 4;
	cached_name slots[CACHED_NAMES];
	int used = 0;
	int next = 0; ///< the slot that the next name takes once all are used
};

struct run_held {
	int log_fd = -1;      ///< -L, open for appending (and reading)
	int log_lock_fd = -1; ///< the lock file beside the log, which its writers take
	int passwd_fd = -1;   ///< -N: the image's two files
	int group_fd = -1;
	/// -D's directory as the kernel resolved it once for the run: "" when
	/// it cannot be told, or without -D. Only its first byte is set until
	/// then: a whole buffer cleared at start-up costs more than the
	/// program's file work for one small file.
	char destdir_resolved[PATH_MAX];
	/// The kernel's /proc (an O_PATH descriptor), held where the run works
	/// paths out as text: -1 when there is none, or not needed.
	int kernel_proc = -1;
	device_answers devices;
	/// -L: passwd's and group's, filled in as records are formed.
	mutable name_cache names[2];
	/// -L: the words that every file's record of the run shares, formed
	/// once when the log is opened: -f's flags by name, the digest's
	/// keyword ("" without -h).
	char log_flags[128];
	size_t log_flags_size = 0;
	std::string_view log_digest_keyword;

	run_held() { destdir_resolved[0] = '\0'; }

	bool logging() const { return log_fd >= 0; }
};
