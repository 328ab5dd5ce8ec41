// What a run of install holds apart from its settings: the descriptors
// that it opened (the log, its lock file, the image's user database), -D's
// directory as the kernel resolved it, and what it learns of its devices.
// main builds the one record of the run; the settings stay as parsed.
#pragma once

#include <climits>

#include "device_answers.h"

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
	device_answers devices;

	run_held() { destdir_resolved[0] = '\0'; }

	bool logging() const { return log_fd >= 0; }
};
