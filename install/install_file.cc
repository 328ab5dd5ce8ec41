// The installation of one entry, files and links alike, in one sequence of
// stages: check the operands, keep an old target that already holds the
// entry, make the new entry (copy the contents, or make a hard or symbolic
// link: the one stage that differs), finish its attributes through the
// descriptor that made it, put it in the old target's place, log it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sysexits.h>
#include <unistd.h>
#include <utility>

#include "contents.h"
#include "diagnostics.h"
#include "fileflags.h"
#include "install_file.h"
#include "job.h"
#include "kernel_proc.h"
#include "metalog.h"
#include "same_file.h"
#include "settings.h"
#include "split_path.h"
#include "targets.h"

namespace {

// Tries at creating the new target while other entries keep appearing at
// its name.
constexpr int CREATE_TRIES = 8;

entry_kind kind_of(const install_settings &s, const char *source, call_flags flags)
{
	if (s.stage.make_link)
		return makes_hard_link(s.stage.link) ? entry_kind::hard_link : entry_kind::symbolic;
	// "/dev/null" as the source of a file target stands for an empty
	// file, without looking at the device.
	if (!flags.into_directory && strcmp(source, "/dev/null") == 0)
		return entry_kind::empty;
	return entry_kind::copy;
}

// Closes a and b in one call where they are neighbours, as the two
// descriptors of an installation mostly are; else they close as they go.
void close_neighbours(owned_fd &a, owned_fd &b)
{
	int x = a.get(), y = b.get();
	if (x < 0 || y < 0 || (x != y + 1 && y != x + 1))
		return;
	if (close_range(static_cast<unsigned>(x < y ? x : y), static_cast<unsigned>(x < y ? y : x), 0) == 0) {
		a.leave();
		b.leave();
	}
}

bool is_link(entry_kind k)
{
	return k == entry_kind::hard_link || k == entry_kind::symbolic;
}

// The directory form: the source's last component inside the directory.
void compose_target(job &j)
{
	const char *name = j.source + split_path(j.source).head.size();
	int n = snprintf(j.composed, sizeof j.composed, "%s/%s", j.target, name);
	if (n < 0 || static_cast<size_t>(n) >= sizeof j.composed)
		errc(EX_OSERR, ENAMETOOLONG, "%s/%s", j.target, name);
	j.name = j.composed + (n - strlen(name));
	j.target = j.composed;
}

// Opens the source, whose name showed a regular file, for reading (how),
// so that no device's driver is opened because another user who may write
// a directory on the path put a link to a device there since the look (a
// device cannot be planted at the name itself without privilege): the
// open follows no link; a path that holds one is opened by O_PATH first,
// and opened for reading through /proc only once that descriptor shows a
// regular file (else the O_PATH descriptor is returned, for the caller's
// check to refuse). Without openat2 or /proc, the path is opened as it is.
int open_source_file(const char *path, int how)
{
	struct open_how direct {};
	direct.flags = static_cast<uint64_t>(how | O_CLOEXEC);
	direct.resolve = RESOLVE_NO_SYMLINKS;
	int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path, &direct, sizeof direct));
	if (fd >= 0 || (errno != ELOOP && errno != ENOSYS && errno != EPERM))
		return fd;
	// A kernel without openat2, or a sandbox that refuses it.
	if (errno != ELOOP)
		return open(path, how | O_CLOEXEC);
	int at = open(path, O_PATH | O_CLOEXEC);
	struct stat sb;
	if (at < 0 || fstat(at, &sb) < 0 || !S_ISREG(sb.st_mode))
		return at;
	int proc = open_kernel_proc();
	fd = -1;
	if (proc >= 0) {
		char through[32];
		proc_fd_entry(at, through);
		fd = openat(proc, through, how | O_CLOEXEC);
	} else
		errno = ENOENT;
	if (fd < 0 && errno == ENOENT)
		fd = open(path, how | O_CLOEXEC);
	int error = errno;
	close(at);
	if (proc >= 0)
		close(proc);
	errno = error;
	return fd;
}

// Opens the source: what is copied or linked is the file opened, even when
// the name was changed since it was checked. A hard link's source is
// opened for reading only when its digest may have to be logged.
void open_source(job &j)
{
	const staging &st = j.s.stage;
	int how = O_RDONLY | O_NONBLOCK | O_NOCTTY;
	if (j.kind == entry_kind::hard_link && !(j.held.logging() && st.digest != digest_kind::none))
		how = O_PATH;
	// A hard link's source read for its digest was not looked at by name
	// yet: a device named as one is refused without its driver's open.
	if (!j.from_fd.valid() && how != O_PATH && j.kind == entry_kind::hard_link) {
		if (file_stat(j.source, &j.from) < 0)
			err(EX_OSERR, "%s", j.source);
		if (!S_ISREG(j.from.st_mode))
			errc(EX_OSERR, EFTYPE, "%s", j.source);
	}
	if (!j.from_fd.valid())
		j.from_fd.reset(how == O_PATH ? open(j.source, how | O_CLOEXEC) : open_source_file(j.source, how));
	if (!j.from_fd.valid() || file_fstat(j.from_fd.get(), &j.from) < 0)
		err(EX_OSERR, "%s", j.source);
	if (!S_ISREG(j.from.st_mode))
		errc(EX_OSERR, EFTYPE, "%s", j.source);
}


// An old target may be replaced when it is a regular file (links
// followed), or, by a link, a symbolic link. Any other: refused or
// skipped, as the policy says.
outcome check_target(const job &j, unusable_target policy)
{
	const target_status &t = j.old;
	if (t.kind != target_status::found || S_ISREG(t.sb.st_mode) || (is_link(j.kind) && t.is_link))
		return outcome::go_on;
	if (policy == unusable_target::refuse)
		errc(EX_OSERR, EFTYPE, "%s", j.target);
	warnc(EFTYPE, "%s", j.target);
	return outcome::skip;
}

// Installing a file over itself would remove its only name first.
void refuse_same_file(const job &j)
{
	if (j.kind == entry_kind::copy && j.old.kind == target_status::found && same_inode(j.from, j.old.sb))
		errx(EX_USAGE, "%s and %s are the same file", j.source, j.target);
}

// The old target, looked at only now that the directory form's exclusive
// creation (or the source's opening) failed, and checked as check_operands
// would have checked it, under the policy of the call.
outcome look_at_old_target(job &j, unusable_target policy)
{
	j.old = query_target(j.dir, j.name);
	if (check_target(j, policy) == outcome::skip)
		return outcome::skip;
	refuse_same_file(j);
	return outcome::go_on;
}

// A copy into a directory where nothing but the creation needs the old
// target (no -b, -C or -S): the target is created first, and looked at
// only when something is at its name, as most targets of a directory are
// new. The source was opened by check_operands; one that could not be
// (open_error) is told after the target's checks, in the order of the
// other forms.
outcome create_first(job &j, call_flags flags, int open_error)
{
	j.way = route::direct;
	if (!j.from_fd.valid()) {
		if (look_at_old_target(j, flags.unusable) == outcome::skip)
			return outcome::skip;
		errc(EX_OSERR, open_error, "%s", j.source);
	}
	return outcome::go_on;
}

// Whether the directory form may create the target first (create_first).
bool creates_first(const job &j, call_flags flags)
{
	return flags.into_directory && j.kind == entry_kind::copy && !j.s.compare && !j.s.safe_copy && !j.s.make_backup;
}

// The source's status, for a copy: where the target is created first, the
// source is opened here, once its name shows a regular file, and its
// status taken from the descriptor; where it cannot be opened, the error
// is returned, to be told in the order of the other forms.
int take_source_status(job &j, bool open_now)
{
	int open_error = 0;
	if (open_now) {
		// By its name first: a device named as the source (a watchdog
		// starts, a tape rewinds) is refused by the caller without its
		// driver's open. What is copied is still the file opened, whose
		// status the descriptor gives.
		if (file_stat(j.source, &j.from) < 0)
			err(EX_OSERR, "%s", j.source);
		if (!S_ISREG(j.from.st_mode))
			return 0;
		j.from_fd.reset(open_source_file(j.source, O_RDONLY | O_NONBLOCK | O_NOCTTY));
		if (j.from_fd.valid() && file_fstat(j.from_fd.get(), &j.from) < 0)
			err(EX_OSERR, "%s", j.source);
		if (j.from_fd.valid())
			return 0;
		open_error = errno;
	}
	if (file_stat(j.source, &j.from) < 0)
		err(EX_OSERR, "%s", j.source);
	return open_error;
}

// The operands: a source that the entry can be made of, and a target that
// is nothing or may be replaced; the directory form composes the target's
// name. The target's status is taken once (known: by the caller). Nothing
// is changed here. The steps keep the order in which the failures are told.
outcome check_operands(job &j, call_flags flags, const target_status *known)
{
	auto take_target = [&] { j.old = known != nullptr ? *known : query_target(j.dir, j.name); };
	if (is_link(j.kind)) {
		if (flags.into_directory)
			compose_target(j);
		else {
			take_target();
			(void)check_target(j, unusable_target::refuse);
		}
		// A symbolic link needs no source.
		if (j.kind == entry_kind::hard_link)
			open_source(j);
		if (flags.into_directory) {
			take_target();
			if (check_target(j, flags.unusable) == outcome::skip)
				return outcome::skip;
		}
		j.way = route::safe;
		return outcome::go_on;
	}

	bool first = creates_first(j, flags);
	int open_error = j.kind == entry_kind::copy ? take_source_status(j, first) : 0;
	if (!flags.into_directory) {
		take_target();
		(void)check_target(j, flags.unusable);
		refuse_same_file(j);
	}
	if (j.kind == entry_kind::copy && !S_ISREG(j.from.st_mode))
		errc(EX_OSERR, EFTYPE, "%s", j.source);
	if (flags.into_directory) {
		compose_target(j);
		if (first)
			return create_first(j, flags, open_error);
		take_target();
		if (check_target(j, flags.unusable) == outcome::skip)
			return outcome::skip;
		refuse_same_file(j);
	}
	j.way = j.s.safe_copy && j.old.exists() ? route::safe : route::direct;
	if (j.kind == entry_kind::copy)
		open_source(j);
	return outcome::go_on;
}

// The target's directory could not be opened: nothing can be made in it.
// A symbolic link tells it when its temporary name is tried, as ever.
outcome check_target_directory(const job &j)
{
	if (j.dir == -1 && j.kind != entry_kind::symbolic) {
		errno = j.dir_error;
		err(EX_OSERR, "%s", j.target);
	}
	return outcome::go_on;
}

// An old target that -C may keep when it holds the contents. Not through a
// symbolic link of another user's, at the target or on the way from it,
// whatever the directory: it may lead to any file of root's, which would
// get the owner and mode asked for. Under -D or -L,
// no symbolic link at all: keeping it would give the file it leads to,
// perhaps outside the stage, the owner and mode asked for, and log a file
// where the stage holds a link. Such a link is replaced, as without -C.
bool may_keep_old(const job &j)
{
	const staging &st = j.s.stage;
	if (j.old.kind != target_status::found)
		return false;
	if (!j.old.is_link)
		return true;
	return !j.held.logging() && st.destdir_name == nullptr && link_leads_by_trusted_links(j.dir, j.name, j.old.sb);
}

// Under -C (without -s, which compares the stripped result instead): an old
// target that already holds the contents is kept, and becomes the working
// descriptor. A dangling link holds no contents.
outcome keep_equal_file(job &j)
{
	if (j.s.strip || !j.s.compare || !may_keep_old(j))
		return outcome::go_on;
	// Without waiting: what is there now may be a FIFO that nobody writes.
	owned_fd fd(openat(j.dir, j.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	file_status sb;
	if (!fd.valid() || file_fstat(fd.get(), &sb) < 0)
		err(EX_OSERR, "%s", j.target);
	if (!S_ISREG(sb.st_mode)) {
		warnc(EFTYPE, "%s", j.target);
		return outcome::skip;
	}
	// Another file than the one checked (a link put at the name since):
	// never kept, so that it gets neither owner nor mode; it is replaced.
	if (!same_inode(sb, j.old.sb))
		return outcome::go_on;
	bool match = digest_on_the_way(j, [&](digest_state *digest) {
		if (j.kind == entry_kind::empty)
			return sb.st_size == 0;
		return compare_contents({j.from_fd.get(), static_cast<uint64_t>(j.from.st_size), j.from.st_dev},
					{fd.get(), static_cast<uint64_t>(sb.st_size), sb.st_dev}, digest) == 0;
	});
	if (!match)
		return outcome::go_on;
	keep_old_target(j, std::move(fd), &sb);
	return outcome::kept;
}

// A symbolic link that is there already and holds the contents is kept.
bool keep_equal_symbolic_link(job &j)
{
	prepare_symbolic_link(j);
	if (!link_holds_contents(j))
		return false;
	file_status link;
	if (file_statat(j.dir, j.name, &link, AT_SYMLINK_NOFOLLOW) < 0)
		err(EX_OSERR, "%s", j.target);
	j.entry_sb = link;
	return true;
}

// A link that is there already is kept: a hard link to the source itself,
// and under -C a symbolic link that holds the contents.
bool keep_equal_link(job &j)
{
	if (j.kind == entry_kind::hard_link)
		return j.old.kind == target_status::found && !j.old.is_link && same_inode(j.from, j.old.sb);
	return keep_equal_symbolic_link(j);
}

outcome keep_if_equal(job &j)
{
	outcome o = is_link(j.kind) ? (keep_equal_link(j) ? outcome::kept : outcome::go_on) : keep_equal_file(j);
	if (o == outcome::kept)
		j.way = route::kept;
	return o;
}

// The new file at the target's name, created exclusively and without
// following a link: true when made.
bool create_exclusively(job &j)
{
	j.fd.reset(openat(j.dir, j.name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
	return j.fd.valid();
}

// The exclusive creation, tried again while other entries keep appearing
// at the name: each is removed, CREATE_TRIES times at most.
void create_retrying(job &j)
{
	for (int i = 0; !create_exclusively(j); i++) {
		if (errno != EEXIST || i + 1 == CREATE_TRIES)
			err(EX_OSERR, "%s", j.target);
		// Something appeared at the name since: remove that entry.
		(void)unlinkat(j.dir, j.name, 0);
	}
}

// The old target, when there is one, moved aside as a backup or removed,
// its flags that forbid that cleared first. The errno of a removal that
// failed, else 0.
int move_old_target_away(job &j)
{
	if (!j.old.exists())
		return 0;
	if ((j.old.sb.st_flags & NO_CHANGE_FLAGS) != 0 && !j.old.is_link)
		clear_no_change_flags(j.dir, j.name, j.old.sb.st_flags);
	if (j.s.make_backup) {
		backup_target(j);
		return 0;
	}
	return unlinkat(j.dir, j.name, 0) < 0 ? errno : 0;
}

// The old target cannot be removed (unlink_errno): it is rewritten in
// place, if it is a file and not a link, unless it is the source itself.
// It is truncated only once it shows to be the file checked, not another
// one linked at the name since.
void rewrite_in_place(job &j, int unlink_errno)
{
	if (j.kind == entry_kind::copy && j.old.kind == target_status::found && same_inode(j.from, j.old.sb))
		errc(EX_OSERR, unlink_errno, "%s", j.target);
	j.fd.reset(openat(j.dir, j.name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!j.fd.valid())
		errc(EX_OSERR, unlink_errno, "%s", j.target);
	file_status sb;
	if (file_fstat(j.fd.get(), &sb) < 0 || j.old.kind != target_status::found || !S_ISREG(sb.st_mode) ||
	    !same_inode(sb, j.old.sb))
		errc(EX_OSERR, unlink_errno, "%s", j.target);
	if (ftruncate(j.fd.get(), 0) < 0)
		err(EX_OSERR, "%s", j.target);
}

// The file at the target is this job's from here on.
void target_created(job &j)
{
	j.target_made = true;
	print_verbose(j.s, j.source, j.target);
}

// Direct route: the old target is moved away or removed, and the new file
// is created in its place, exclusively and without following a link, so
// that nothing another user plants at the name meanwhile is written.
// Where the directory form created first, the old target is looked at
// only when something is at the name.
outcome create_target(job &j, call_flags flags)
{
	if (creates_first(j, flags)) {
		if (create_exclusively(j)) {
			target_created(j);
			return outcome::go_on;
		}
		// Something is at the name, or the creation failed: on as when
		// the old target was looked at first.
		if (look_at_old_target(j, flags.unusable) == outcome::skip)
			return outcome::skip;
	}
	int unlink_errno = move_old_target_away(j);
	if (unlink_errno != 0)
		rewrite_in_place(j, unlink_errno);
	else
		create_retrying(j);
	target_created(j);
	return outcome::go_on;
}

// The new file, by the direct or the safe route, with its contents, and
// stripped when asked.
outcome make_file(job &j, call_flags flags)
{
	if (j.way == route::safe) {
		j.fd.reset(j.temp.create_file(j.dir, j.target));
		if (!j.fd.valid())
			err(EX_OSERR, "%s", j.temp.name());
	} else if (create_target(j, flags) == outcome::skip) {
		return outcome::skip;
	}

	// What is copied is what is installed unless it is stripped: the
	// stripped result is digested when the record is made.
	auto copy = [&](digest_state *digest) {
		if (j.kind != entry_kind::copy)
			return true; // an empty file
		copy_report r = copy_contents(j.held.devices,
					      {j.from_fd.get(), static_cast<uint64_t>(j.from.st_size), j.from.st_dev,
					       j.from.st_blocks * 512 < j.from.st_size},
					      j.fd.get(), digest);
		if (!r.ok())
			copy_failed(j, r);
		return true;
	};
	if (j.s.strip)
		copy(nullptr);
	else
		digest_on_the_way(j, copy);

	if (j.s.strip) {
		strip_file(j);
		// A dangling link holds no contents to compare with.
		if (j.s.compare && may_keep_old(j))
			return compare_stripped(j);
	}
	return outcome::go_on;
}

// The new entry under its kind: a file, or a link under a temporary name.
// A mixed link that the file system will not make hard is made symbolic,
// unless one that holds its contents is there already (kept); its kind
// stays the one chosen, and the link made tells what it is (made_symbolic).
outcome make_entry(job &j, call_flags flags)
{
	switch (j.kind) {
	case entry_kind::copy:
	case entry_kind::empty:
		return make_file(j, flags);
	case entry_kind::hard_link:
		if (make_hard_link(j))
			return outcome::go_on;
		if (keep_equal_symbolic_link(j)) {
			j.way = route::kept;
			return outcome::kept;
		}
		break;
	case entry_kind::symbolic:
		break;
	}
	make_symbolic_link(j);
	return outcome::go_on;
}

// Sets flags through the working descriptor: without -f a failure goes
// unreported; with -f it is a warning on a file system without flags and
// fatal otherwise. false when the file system keeps no flags.
bool set_file_flags(job &j, unsigned long flags)
{
	if (fchflags(j.fd.get(), flags) == 0)
		return true;
	bool unsupported = errno == EOPNOTSUPP;
	if (j.s.set_flags) {
		if (!unsupported)
			fail(j, EX_OSERR, "%s: chflags", j.target);
		warn("%s: chflags", j.target);
	}
	return !unsupported;
}

// Whether what finish_attributes needs of the new file is known without
// asking: a file this job created at the target (nothing was there to be
// rewritten), in a directory that passes it no flags, with no owner or
// group to give, no record to log, and a mode that the file, created with
// 0600 at most, cannot have yet, so that fchmod is due in any case.
bool status_foretold(const job &j)
{
	const install_settings &s = j.s;
	bool owner_given = !s.stage.unprivileged && (s.uid != ID_NOT_GIVEN || s.gid != ID_NOT_GIVEN);
	return j.way == route::direct && j.target_made && !j.old.exists() && j.dir_passes_no_flags && !owner_given &&
	       !j.held.logging() && (s.mode & ~mode_t{0600}) != 0;
}

// Times, owner, group, mode and flags of a file, through the working
// descriptor. On the safe route this is the temporary, before it replaces
// the old target; the flags that would forbid that rename wait for it. A
// link has its owner from make_symbolic_link, a hard link the source's.
void finish_attributes(job &j)
{
	const install_settings &s = j.s;
	if (is_link(j.kind))
		return;

	if (s.preserve_times && j.kind == entry_kind::copy && j.way != route::kept) {
		const struct timespec times[2] = {{j.from.st_atim.tv_sec, 0}, {j.from.st_mtim.tv_sec, 0}};
		(void)futimens(j.fd.get(), times);
	}

	bool foretold = !j.entry_sb && status_foretold(j);
	if (!j.entry_sb && !foretold) {
		file_status taken;
		if (file_fstat(j.fd.get(), &taken) < 0)
			fail(j, EX_OSERR, "%s", j.target);
		j.entry_sb = taken;
	}
	const file_status none{};
	const file_status &sb = foretold ? none : *j.entry_sb;

	unsigned long current = sb.st_flags;
	// -U: owner, group and flags are only logged.
	bool owner_changes = !s.stage.unprivileged && ((s.gid != ID_NOT_GIVEN && s.gid != sb.st_gid) ||
						       (s.uid != ID_NOT_GIVEN && s.uid != sb.st_uid));
	bool mode_changes = foretold || s.mode != (sb.st_mode & 07777);
	// Remember the cleared word, so that flags wanted back are set below.
	if ((owner_changes || mode_changes) && (current & NO_CHANGE_FLAGS) != 0 &&
	    fchflags(j.fd.get(), current & ~NO_CHANGE_FLAGS) == 0)
		current &= ~NO_CHANGE_FLAGS;
	if (owner_changes && fchown(j.fd.get(), s.uid, s.gid) < 0)
		fail(j, EX_OSERR, "%s: chown/chgrp", j.target);
	if (mode_changes && fchmod(j.fd.get(), s.mode) < 0)
		fail(j, EX_OSERR, "%s: chmod", j.target);

	if (j.kind == entry_kind::empty || s.stage.unprivileged)
		return;
	unsigned long wanted = s.set_flags ? s.file_flags : j.from.st_flags & ~UF_NODUMP;
	bool before_rename = j.way == route::safe;
	unsigned long now = before_rename ? wanted & ~NO_CHANGE_FLAGS : wanted;
	if ((s.set_flags || now != current) && !set_file_flags(j, now))
		return;
	// The immutable and append-only flags would forbid the rename: they
	// follow it, through the same descriptor.
	if (before_rename && (wanted & NO_CHANGE_FLAGS) != 0)
		j.flags_after_rename = wanted;
}

// Safe route: the new entry takes the old target's place, and a file then
// gets the flags that would have forbidden that.
void replace(job &j)
{
	if (j.way != route::safe)
		return;
	replace_target(j);
	if (j.flags_after_rename)
		(void)set_file_flags(j, *j.flags_after_rename);
}

} // namespace

target_status query_target(int dir, const char *name)
{
	target_status t;
	// An empty name in a directory held (a source "x/" composed into it)
	// is the directory itself, as its path "dir/" is.
	int itself = dir >= 0 && name[0] == '\0' ? AT_EMPTY_PATH : 0;
	if (file_statat(dir, name, &t.sb, AT_SYMLINK_NOFOLLOW | itself) < 0)
		return t;
	t.kind = target_status::found;
	if (S_ISLNK(t.sb.st_mode)) {
		t.is_link = true;
		if (file_statat(dir, name, &t.sb, 0) < 0) {
			t.kind = target_status::dangling;
			t.sb.st_flags = 0;
		}
	}
	return t;
}

void install_file(const install_settings &s, run_held &held, const char *source, const char *target,
		  call_flags flags, const target_dir &dir, const target_status *known)
{
	job j{s, held, source, target, kind_of(s, source, flags)};
	j.dir = dir.fd;
	j.dir_error = dir.error;
	j.name = dir.name;
	j.dir_passes_no_flags = dir.passes_no_flags;

	outcome o = check_operands(j, flags, known);
	if (o == outcome::go_on)
		o = check_target_directory(j);
	if (o == outcome::go_on)
		o = keep_if_equal(j);
	if (o == outcome::go_on)
		o = make_entry(j, flags);
	if (o == outcome::skip)
		return;
	finish_attributes(j);
	// The record's room in the log is had before the entry takes the
	// target's place: where it cannot be, the entry is removed unlogged.
	pending_record record;
	prepare_log_record(j, record);
	replace(j);
	append_log_record(s.stage, held, record, &j);

	// The process ends right after: the exit closes the descriptors.
	if (flags.last_call) {
		j.fd.leave();
		j.from_fd.leave();
	} else {
		close_neighbours(j.fd, j.from_fd);
	}
}
