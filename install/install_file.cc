// The installation of one file, in stages: check the operands, keep an old
// target that already holds the contents, write the new file by the direct
// or the safe route, finish its attributes through the descriptor that
// wrote it, and, on the safe route, put it in the old target's place.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "fileflags.h"
#include "installation.h"
#include "metalog.h"
#include "same_file.h"
#include "split_path.h"

namespace {

// Tries at creating the new target while other entries keep appearing at
// its name.
constexpr int CREATE_TRIES = 8;

// Closes fd and other (unless negative): in one call where they are
// neighbours, as the two descriptors of an installation mostly are.
void close_both(int fd, int other)
{
	if (other >= 0 && (other == fd + 1 || fd == other + 1) &&
	    close_range(static_cast<unsigned>(fd < other ? fd : other), static_cast<unsigned>(fd < other ? other : fd), 0) == 0)
		return;
	close(fd);
	if (other >= 0)
		close(other);
}

enum class check { GO_ON, SKIP };

// The old target must be a regular file or nothing, and not the source.
check check_old_target(installation &job)
{
	if (job.old.kind == target_status::FOUND) {
		if (!S_ISREG(job.old.sb.st_mode)) {
			warnc(EFTYPE, "%s", job.target);
			return check::SKIP;
		}
		// Installing a file over itself would remove its only name first.
		if (!job.devnull && same_inode(job.from, job.old.sb))
			errx(EX_USAGE, "%s and %s are the same file", job.source, job.target);
	}
	return check::GO_ON;
}

// The old target as check_operands would have found it, looked at only now
// that the directory form's exclusive creation found a name there.
check look_at_old_target(installation &job)
{
	job.old_unknown = false;
	job.old = query_target(job.target);
	return check_old_target(job);
}

// The source must be a regular file and the target a regular file or
// nothing; the directory form composes the target's name. Nothing is
// opened or changed here. In the directory form, where nothing but the
// creation needs the old target (no -b, -C or -S), the target is created
// first and looked at only when something is at its name: most targets of
// a directory are new.
check check_operands(installation &job, uint32_t flags, const known_status &known)
{
	if (!job.devnull) {
		if (known.source != nullptr)
			job.from = *known.source;
		else if (file_stat(job.source, &job.from) < 0)
			err(EX_OSERR, "%s", job.source);
		if (!S_ISREG(job.from.st_mode))
			errc(EX_OSERR, EFTYPE, "%s", job.source);
		if ((flags & DIR_TARGET) != 0) {
			const char *name = job.source + split_path(job.source).head.size();
			int n = snprintf(job.composed, sizeof job.composed, "%s/%s", job.target, name);
			if (n < 0 || static_cast<size_t>(n) >= sizeof job.composed)
				errc(EX_OSERR, ENAMETOOLONG, "%s/%s", job.target, name);
			job.target = job.composed;
		}
	}

	job.written = job.target;
	const install_settings &s = job.s;
	if ((flags & DIR_TARGET) != 0 && !s.compare && !s.safe_copy && !s.make_backup) {
		job.old_unknown = true;
		return check::GO_ON;
	}
	job.old = known.target != nullptr && (flags & DIR_TARGET) == 0 ? *known.target : query_target(job.target);
	if (check_old_target(job) == check::SKIP)
		return check::SKIP;
	job.safe_route = s.safe_copy && job.old.exists();
	return check::GO_ON;
}

// Opens the source; its type and size are those of the file opened, which
// is what gets copied even when the name was changed since it was checked.
// A source that cannot be opened is reported after the checks of the old
// target, as when the target was looked at first.
check open_source(installation &job)
{
	if (job.devnull)
		return check::GO_ON;
	job.from_fd = open(job.source, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (job.from_fd < 0) {
		int e = errno;
		if (job.old_unknown && look_at_old_target(job) == check::SKIP)
			return check::SKIP;
		errc(EX_OSERR, e, "%s", job.source);
	}
	if (file_fstat(job.from_fd, &job.from) < 0)
		err(EX_OSERR, "%s", job.source);
	if (!S_ISREG(job.from.st_mode))
		errc(EX_OSERR, EFTYPE, "%s", job.source);
	return check::GO_ON;
}

enum class kept { NO, YES, SKIP };

// Under -C (without -s, which compares the stripped result instead): an old
// target that already holds the contents is kept, and becomes the working
// descriptor. A dangling link holds no contents.
kept keep_if_equal(installation &job)
{
	if (job.s.strip || !job.s.compare || job.old.kind != target_status::FOUND)
		return kept::NO;
	// Without waiting: what is there now may be a FIFO that nobody writes.
	int fd = open(job.target, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		err(EX_OSERR, "%s", job.target);
	if (file_fstat(fd, &job.fd_sb) < 0)
		err(EX_OSERR, "%s", job.target);
	if (!S_ISREG(job.fd_sb.st_mode)) {
		close(fd);
		warnc(EFTYPE, "%s", job.target);
		return kept::SKIP;
	}
	// Another file than the one checked (a link put at the name since):
	// never kept, so that it gets neither owner nor mode; it is replaced.
	if (!same_inode(job.fd_sb, job.old.sb)) {
		close(fd);
		return kept::NO;
	}
	digest_state *digest = start_digest(job);
	if (job.devnull)
		job.contents_match = job.fd_sb.st_size == 0;
	else
		job.contents_match =
			compare_contents(job.s,
					 {job.from_fd, static_cast<uint64_t>(job.from.st_size), job.from.st_dev},
					 {fd, static_cast<uint64_t>(job.fd_sb.st_size), job.fd_sb.st_dev}, digest) == 0;
	if (!job.contents_match) {
		close(fd);
		return kept::NO;
	}
	// The comparison read all of the contents.
	job.digest_done = digest != nullptr;
	job.fd = fd;
	job.fd_known = true;
	return kept::YES;
}

// Direct route: the old target is moved away or removed, and the new file
// is created in its place, exclusively and without following a link, so
// that nothing another user plants at the name meanwhile is written.
check create_target(installation &job)
{
	if (job.old_unknown) {
		job.fd = open(job.target, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
		if (job.fd >= 0) {
			job.made = true;
			print_verbose(job.s, job.source, job.target);
			return check::GO_ON;
		}
		// Something is at the name, or the creation failed: on as when
		// the old target was looked at first.
		if (look_at_old_target(job) == check::SKIP)
			return check::SKIP;
	}
	int unlink_errno = 0;
	if (job.old.exists()) {
		if ((job.old.sb.st_flags & NO_CHANGE_FLAGS) != 0 && !job.old.is_link)
			clear_no_change_flags(job.target, job.old.sb.st_flags);
		if (job.s.make_backup)
			backup_target(job);
		else if (unlink(job.target) < 0)
			unlink_errno = errno;
	}

	if (unlink_errno != 0) {
		// The old target cannot be removed: rewrite it in place, if it is
		// a file and not a link, unless it is the source itself.
		if (!job.devnull && job.old.kind == target_status::FOUND && same_inode(job.from, job.old.sb))
			errc(EX_OSERR, unlink_errno, "%s", job.target);
		// It is truncated only once it shows to be the file checked, not
		// another one linked at the name since.
		job.fd = open(job.target, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (job.fd < 0)
			errc(EX_OSERR, unlink_errno, "%s", job.target);
		if (file_fstat(job.fd, &job.fd_sb) < 0 || job.old.kind != target_status::FOUND ||
		    !S_ISREG(job.fd_sb.st_mode) || !same_inode(job.fd_sb, job.old.sb))
			errc(EX_OSERR, unlink_errno, "%s", job.target);
		if (ftruncate(job.fd, 0) < 0)
			err(EX_OSERR, "%s", job.target);
		job.made = true;
	} else {
		for (int i = 0;; i++) {
			job.fd = open(job.target, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
			if (job.fd >= 0 || errno != EEXIST || i + 1 == CREATE_TRIES)
				break;
			// Something appeared at the name since: remove that entry.
			(void)unlink(job.target);
		}
		if (job.fd < 0)
			err(EX_OSERR, "%s", job.target);
		job.made = true;
	}
	print_verbose(job.s, job.source, job.target);
	return check::GO_ON;
}

// A failed copy ends the installation, with the message of its cause.
void report_copy_failure(const installation &job, const copy_failure &failure)
{
	errno = failure.error;
	switch (failure.kind) {
	case copy_failure::NONE:
		return;
	case copy_failure::SOURCE:
		fail(job, EX_OSERR, "%s", job.source);
	case copy_failure::SOURCE_SEEK:
		fail(job, EX_OSERR, "lseek: %s", job.source);
	case copy_failure::TARGET:
		fail(job, EX_OSERR, "%s", job.written);
	case copy_failure::SHORT_WRITE:
		failx(job, EX_OSERR, "short write to %s: %jd bytes written, %jd bytes asked to write", job.written,
		      static_cast<intmax_t>(failure.written), static_cast<intmax_t>(failure.asked));
	}
}

// The new file, by the direct or the safe route, with its contents, and
// stripped when asked.
check write_new_file(installation &job)
{
	if (job.safe_route) {
		job.fd = create_temporary(job.target, job.temp);
		job.written = job.temp;
		job.made = true;
	} else if (create_target(job) == check::SKIP) {
		return check::SKIP;
	}

	// The digest is of what is installed: of the stripped result when
	// there is one, else taken on the way.
	digest_state *digest = job.s.strip ? nullptr : start_digest(job);
	if (!job.devnull)
		report_copy_failure(job, copy_contents({job.from_fd, static_cast<uint64_t>(job.from.st_size),
							job.from.st_dev, job.from.st_blocks * 512 < job.from.st_size},
						       job.fd, digest));
	job.digest_done = digest != nullptr;

	if (job.s.strip) {
		strip_file(job);
		// A dangling link holds no contents to compare with.
		if (job.s.compare && job.old.kind == target_status::FOUND)
			compare_stripped(job);
		if (!job.digest_done && (digest = start_digest(job)) != nullptr) {
			if (!digest_file(digest, job.fd))
				fail(job, EX_OSERR, "%s", job.written);
			job.digest_done = true;
		}
	}
	return check::GO_ON;
}

// Sets flags through the working descriptor: without -f a failure goes
// unreported; with -f it is a warning on a file system without flags and
// fatal otherwise. false when the file system keeps no flags.
bool set_file_flags(const installation &job, unsigned long flags)
{
	if (fchflags(job.fd, flags) == 0)
		return true;
	bool unsupported = errno == EOPNOTSUPP;
	if (job.s.set_flags) {
		if (!unsupported)
			fail(job, EX_OSERR, "%s: chflags", job.target);
		warn("%s: chflags", job.target);
	}
	return !unsupported;
}

// Times, owner, group, mode and flags, through the working descriptor. On
// the safe route this is the temporary, before it replaces the old target;
// the flags that would forbid that rename wait for replace_target.
void finish_attributes(installation &job)
{
	const install_settings &s = job.s;

	if (s.preserve_times && !job.devnull && !job.contents_match) {
		const struct timespec times[2] = {{job.from.st_atim.tv_sec, 0}, {job.from.st_mtim.tv_sec, 0}};
		(void)futimens(job.fd, times);
	}

	if (!job.fd_known && file_fstat(job.fd, &job.fd_sb) < 0)
		fail(job, EX_OSERR, "%s", job.target);
	job.fd_known = true;
	const file_status &sb = job.fd_sb;

	unsigned long current = sb.st_flags;
	// -U: owner, group and flags are only logged.
	bool owner_changes = !s.stage.unprivileged && ((s.gid != ID_NOT_GIVEN && s.gid != sb.st_gid) ||
						       (s.uid != ID_NOT_GIVEN && s.uid != sb.st_uid));
	bool mode_changes = s.mode != (sb.st_mode & 07777);
	// Remember the cleared word, so that flags wanted back are set below.
	if ((owner_changes || mode_changes) && (current & NO_CHANGE_FLAGS) != 0 &&
	    fchflags(job.fd, current & ~NO_CHANGE_FLAGS) == 0)
		current &= ~NO_CHANGE_FLAGS;
	if (owner_changes && fchown(job.fd, s.uid, s.gid) < 0)
		fail(job, EX_OSERR, "%s: chown/chgrp", job.target);
	if (mode_changes && fchmod(job.fd, s.mode) < 0)
		fail(job, EX_OSERR, "%s: chmod", job.target);

	if (job.devnull || s.stage.unprivileged)
		return;
	unsigned long wanted = s.set_flags ? s.file_flags : job.from.st_flags & ~UF_NODUMP;
	bool before_rename = job.safe_route && !job.contents_match;
	unsigned long now = before_rename ? wanted & ~NO_CHANGE_FLAGS : wanted;
	if ((s.set_flags || now != current) && !set_file_flags(job, now))
		return;
	// The immutable and append-only flags would forbid the rename: they
	// follow it, through the same descriptor.
	if (before_rename && (wanted & NO_CHANGE_FLAGS) != 0) {
		job.flags_after_rename = true;
		job.final_flags = wanted;
	}
}

// Safe route, once the temporary took the old target's place.
void finish_flags_after_rename(const installation &job)
{
	if (job.flags_after_rename)
		(void)set_file_flags(job, job.final_flags);
}

} // namespace

digest_state *start_digest(installation &job)
{
	if (job.s.stage.digest == digest_kind::none)
		return nullptr;
	digest_begin(&job.digest, job.s.stage.digest);
	return &job.digest;
}

void fail(const installation &job, int status, const char *fmt, ...)
{
	int code = errno;
	if (job.made)
		(void)unlink(job.written);
	va_list ap;
	va_start(ap, fmt);
	verrc(status, code, fmt, ap);
}

void failx(const installation &job, int status, const char *fmt, ...)
{
	if (job.made)
		(void)unlink(job.written);
	va_list ap;
	va_start(ap, fmt);
	verrx(status, fmt, ap);
}

void clear_no_change_flags(const char *path, unsigned long flags)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return;
	(void)fchflags(fd, flags & ~NO_CHANGE_FLAGS);
	close(fd);
}

target_status query_target(const char *path)
{
	target_status t;
	if (file_lstat(path, &t.sb) < 0)
		return t;
	t.kind = target_status::FOUND;
	if (S_ISLNK(t.sb.st_mode)) {
		t.is_link = true;
		if (file_stat(path, &t.sb) < 0) {
			t.kind = target_status::DANGLING;
			t.sb.st_flags = 0;
		}
	}
	return t;
}

void install_file(const install_settings &s, const char *source, const char *target, uint32_t flags,
		  const known_status &known)
{
	installation job{s, source, target};
	// "/dev/null" as the source of a file target stands for an empty
	// file, without looking at the device.
	job.devnull = (flags & DIR_TARGET) == 0 && strcmp(source, "/dev/null") == 0;

	if (check_operands(job, flags, known) == check::SKIP || open_source(job) == check::SKIP)
		return;
	kept k = keep_if_equal(job);
	if (k == kept::SKIP || (k == kept::NO && write_new_file(job) == check::SKIP)) {
		if (job.from_fd >= 0)
			close(job.from_fd);
		return;
	}
	finish_attributes(job);
	if (job.safe_route && !job.contents_match) {
		replace_target(job);
		finish_flags_after_rename(job);
	}
	if (s.stage.logging()) {
		if (job.digest_done)
			digest_end(&job.digest, job.digest_hex);
		log_file(job);
	}

	if ((flags & LAST_CALL) == 0)
		close_both(job.fd, job.from_fd);
}
