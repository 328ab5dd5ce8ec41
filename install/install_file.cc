// The installation of one file: checks, comparison with the old target, the
// new contents by the direct or the safe route, and the finish through the
// working descriptor.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "fileflags.h"
#include "install.h"

namespace {

// The part of path after its last '/', or all of it.
const char *last_component(const char *path)
{
	const char *slash = strrchr(path, '/');
	return slash != nullptr ? slash + 1 : path;
}

bool same_file(const file_status &a, const file_status &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

void install_file(const char *source, const char *target, unsigned long fset, uint32_t flags)
{
	const settings &s = install_settings;
	path_buffer composed;
	path_buffer temp;
	file_status from_sb{};
	file_status to_sb{};
	int from_fd = -1;
	int working_fd;
	const char *written = target;
	bool contents_match = false;

	// 1. Source and target name. "/dev/null" as the source of a file
	// target stands for an empty file, without looking at the device.
	bool devnull = (flags & DIR_TARGET) == 0 && strcmp(source, "/dev/null") == 0;
	if (!devnull) {
		if (file_stat(source, &from_sb) < 0)
			err(EX_OSERR, "%s", source);
		if (!S_ISREG(from_sb.st_mode)) {
			errno = EFTYPE;
			err(EX_OSERR, "%s", source);
		}
		if ((flags & DIR_TARGET) != 0) {
			const char *name = last_component(source);
			int n = snprintf(composed, sizeof composed, "%s/%s", target, name);
			if (n < 0 || static_cast<size_t>(n) >= sizeof composed)
				errc(EX_OSERR, ENAMETOOLONG, "%s/%s", target, name);
			target = composed;
			written = target;
		}
	}

	// 2. Target check: anything but a regular file is left alone.
	bool target_exists = file_stat(target, &to_sb) == 0;
	if (target_exists && !S_ISREG(to_sb.st_mode)) {
		errno = EFTYPE;
		warn("%s", target);
		return;
	}

	// 3. Route and source.
	bool safe_route = s.safe_copy && target_exists;
	if (!devnull && (from_fd = open(source, O_RDONLY)) < 0)
		err(EX_OSERR, "%s", source);

	// 4. An old target that already holds the contents is kept as it is.
	// With strip on, the comparison waits for the stripped result.
	if (!s.strip && s.compare && target_exists) {
		int fd = open(target, O_RDONLY);
		if (fd < 0)
			err(EX_OSERR, "%s", target);
		if (devnull)
			contents_match = to_sb.st_size == 0;
		else
			contents_match = compare_contents(from_fd, static_cast<uint64_t>(from_sb.st_size), fd,
							  static_cast<uint64_t>(to_sb.st_size)) == 0;
		if (contents_match) {
			working_fd = fd;
			goto finish;
		}
		close(fd);
	}

	// 5. The new file.
	if (safe_route) {
		working_fd = create_temporary(target, temp);
		written = temp;
	} else {
		int unlink_errno = 0;
		if (target_exists) {
			if ((to_sb.st_flags & NO_CHANGE_FLAGS) != 0)
				(void)chflags(target, to_sb.st_flags & ~NO_CHANGE_FLAGS);
			if (s.make_backup)
				backup_target(target, nullptr);
			else if (unlink(target) < 0) {
				unlink_errno = errno;
				// Opening the old target to rewrite it in place would
				// truncate the source itself when both are one file.
				if (!devnull && same_file(from_sb, to_sb)) {
					errno = unlink_errno;
					err(EX_OSERR, "%s", target);
				}
			}
		}
		working_fd = open(target, O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (working_fd < 0) {
			if (unlink_errno != 0)
				errno = unlink_errno;
			err(EX_OSERR, "%s", target);
		}
		if (s.verbose)
			printf("install: %s -> %s\n", source, target);
	}

	// 6. Contents; after /dev/null the new file stays empty.
	if (!devnull)
		copy_contents(from_fd, source, working_fd, written, from_sb.st_size);

	// 7. Strip, and compare the stripped result with the old target.
	if (s.strip) {
		working_fd = strip_file(written, target, working_fd);
		if (s.compare && target_exists)
			working_fd = compare_stripped(working_fd, temp, target, to_sb, &contents_match);
	}

	// 8. The temporary file takes the target's place.
	if (safe_route && !contents_match)
		working_fd = replace_target(source, target, to_sb.st_flags, temp, working_fd);

	// 9. Times, in whole seconds.
	if (s.preserve_times && !devnull && !contents_match) {
		struct timeval times[2] = {{from_sb.st_atim.tv_sec, 0}, {from_sb.st_mtim.tv_sec, 0}};
		(void)utimes(target, times);
	}

finish:
	// 10. Owner, group, mode and flags, through the working descriptor.
	// The file at the target path is removed on a failure only when this
	// call wrote it: a kept old target is the user's file.
	if (file_fstat(working_fd, &to_sb) < 0) {
		if (!contents_match)
			remove_keeping_errno(target);
		err(EX_OSERR, "%s", target);
	}

	unsigned long current_flags = to_sb.st_flags;
	bool owner_changes = (s.gid != ID_NOT_GIVEN && s.gid != to_sb.st_gid) ||
			     (s.uid != ID_NOT_GIVEN && s.uid != to_sb.st_uid);
	bool mode_changes = s.mode != (to_sb.st_mode & 07777);
	if ((owner_changes || mode_changes) && (current_flags & NO_CHANGE_FLAGS) != 0) {
		// Remember the cleared word, so that flags wanted back are set
		// again below.
		if (fchflags(working_fd, current_flags & ~NO_CHANGE_FLAGS) == 0)
			current_flags &= ~NO_CHANGE_FLAGS;
	}
	if (owner_changes && fchown(working_fd, s.uid, s.gid) < 0) {
		if (!contents_match)
			remove_keeping_errno(target);
		err(EX_OSERR, "%s: chown/chgrp", target);
	}
	if (mode_changes && fchmod(working_fd, s.mode) < 0) {
		if (!contents_match)
			remove_keeping_errno(target);
		err(EX_OSERR, "%s: chmod", target);
	}

	if (devnull) {
		close(working_fd);
		return;
	}

	if ((flags & SET_FLAGS) != 0) {
		if (fchflags(working_fd, fset) < 0) {
			if (errno == EOPNOTSUPP)
				warn("%s: chflags", target);
			else {
				if (!contents_match)
					remove_keeping_errno(target);
				err(EX_OSERR, "%s: chflags", target);
			}
		}
	} else {
		unsigned long wanted = from_sb.st_flags & ~UF_NODUMP;
		if (wanted != current_flags)
			(void)fchflags(working_fd, wanted);
	}

	close(working_fd);
	close(from_fd);
}
