// The working state of one install_file call, and the stages that act on it
// beside install_file itself: the strip step and the safe replacement.
#pragma once

#include "install.h"

struct installation {
	const install_settings &s;
	const char *source;   ///< as given, for messages and the -v line
	const char *target;   ///< the target path (composed in the directory form)
	bool devnull = false; ///< the source "/dev/null" of a file target: an empty file
	bool safe_route = false;
	file_status from{};   ///< the source, from its open descriptor
	target_status old{};  ///< the old target before anything changed
	/// The directory form creates first: old is looked at only when
	/// something is at the name.
	bool old_unknown = false;
	int from_fd = -1;
	int fd = -1;          ///< the working descriptor
	file_status fd_sb{};  ///< the status of fd, once taken (fd_known)
	bool fd_known = false;
	const char *written = nullptr; ///< the path that holds fd's file
	bool made = false;    ///< this call made the file at written: removed on failure
	bool contents_match = false;
	bool flags_after_rename = false; ///< safe route: final_flags wait for the rename
	unsigned long final_flags = 0;
	path_buffer composed;
	path_buffer temp;
	/// -h with a log: the digest of the installed contents, taken while
	/// they pass (digest_done once complete), and its hex form.
	digest_state digest;
	bool digest_done = false;
	char digest_hex[DIGEST_HEX_MAX] = "";
};

/// The one failure path of an installation: removes the file that the call
/// made (keeping the error number), then reports the message with the
/// error text (fail) or without (failx) and exits with status.
[[noreturn]] void fail(const installation &job, int status, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));
[[noreturn]] void failx(const installation &job, int status, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

/// Runs the strip program on job.written, then reopens the result without
/// following a link and refuses anything but a regular file of one link on
/// the same device, owned by this user. The result is the working descriptor.
void strip_file(installation &job);

/// The digest to fill while the contents pass, started afresh; null when
/// none is asked for.
digest_state *start_digest(installation &job);

/// Compares the stripped temporary with the old target; equal and of one
/// link: the temporary is removed and the old target is kept (contents
/// match, its descriptor working); of more links: the temporary gets the old
/// target's times and goes on to replace it.
void compare_stripped(installation &job);

/// Safe route: puts the finished temporary in the old target's place, after
/// the backup when asked. The temporary must still be the file written.
void replace_target(installation &job);

/// Makes an entry beside target under a temporary name ("INS@" and four
/// characters, in temp) by make(temp, context), which returns 0 or -1 with
/// errno as a link call does; once made, the name is removed by an ending
/// signal as the temporary file is. The result of make.
using make_entry = int (*)(char *path, const void *context);
int create_temporary_entry(const char *target, path_buffer &temp, make_entry make, const void *context);

/// Direct route: moves the old target to its backup name. Exits 71 on failure.
void backup_target(const installation &job);

/// Clears the immutable and append-only flags of the file at path itself (a
/// symbolic link is never followed); the result is not examined.
void clear_no_change_flags(const char *path, unsigned long flags);
