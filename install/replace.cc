// The safe route and the backup: the temporary beside the target renamed
// over it once complete, and the old target kept under its backup name.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "job.h"
#include "mktemp.h"
#include "same_file.h"

namespace {

// The highest N of the backups "name.~N~" in the target's directory; 0
// when there is none. A directory that cannot be read ends the job: a
// number guessed without it could replace an older backup.
unsigned long highest_numbered(job &j)
{
	int fd = openat(j.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		fail(j, EX_OSERR, "%s: numbered backup", j.target);
	size_t len = strlen(j.name);
	unsigned long highest = 0;
	alignas(struct dirent64) char buf[8192];
	ssize_t n;
	while ((n = getdents64(fd, buf, sizeof buf)) > 0) {
		for (ssize_t at = 0; at < n;) {
			const auto *d = reinterpret_cast<const struct dirent64 *>(buf + at);
			at += d->d_reclen;
			const char *e = d->d_name;
			if (strncmp(e, j.name, len) != 0 || strncmp(e + len, ".~", 2) != 0)
				continue;
			const char *digits = e + len + 2;
			if (*digits < '1' || *digits > '9')
				continue;
			char *end;
			errno = 0;
			unsigned long v = strtoul(digits, &end, 10);
			if (errno == 0 && strcmp(end, "~") == 0 && v > highest)
				highest = v;
		}
	}
	if (n < 0)
		fail(j, EX_OSERR, "%s: numbered backup", j.target);
	close(fd);
	return highest;
}

// The backup name of target in buf, for messages, and its name in the
// target's directory in leaf (both end in it); false when it does not fit.
bool backup_name(job &j, path_buffer &buf, const char **leaf)
{
	using kind = install_settings::backup_kind;
	unsigned long highest = j.s.backup == kind::simple ? 0 : highest_numbered(j);
	bool numbered = j.s.backup == kind::numbered || highest > 0;
	int n = numbered ? snprintf(buf, sizeof buf, "%s.~%lu~", j.target, highest + 1)
			 : snprintf(buf, sizeof buf, "%s%s", j.target, j.s.backup_suffix);
	*leaf = buf + (j.name - j.target);
	if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
		return false;
	// A numbered name is made here: it must also be one the directory takes.
	return !numbered || strlen(*leaf) <= NAME_MAX;
}

int make_link_to(int dir, char *name, const void *existing)
{
	return link_short_at(dir, static_cast<const char *>(existing), name);
}

// Safe route with a backup: the old target gets its backup name through a
// hard link, renamed over the backup name, so that the target path keeps
// naming the whole old file until the temporary replaces it. false where
// the file system makes no hard links: then the two renames.
bool link_backup(job &j, const char *backup, const char *leaf)
{
	temporary link;
	if (link.create_entry(j.dir, j.target, make_link_to, j.name) < 0)
		return false;
	print_verbose(j.s, j.target, backup);
	if (link.rename_over(leaf) < 0) {
		link.remove();
		fail(j, EX_OSERR, "rename: %s to %s", j.target, backup);
	}
	return true;
}

void rename_backup(job &j, const char *backup, const char *leaf)
{
	print_verbose(j.s, j.target, backup);
	if (renameat(j.dir, j.name, j.dir, leaf) < 0)
		fail(j, EX_OSERR, "rename: %s to %s", j.target, backup);
}

} // namespace

void clear_no_change_flags(int dir, const char *name, unsigned long flags)
{
	int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return;
	(void)fchflags(fd, flags & ~NO_CHANGE_FLAGS);
	close(fd);
}

void backup_target(job &j)
{
	path_buffer backup;
	const char *leaf;
	if (!backup_name(j, backup, &leaf))
		failx(j, EX_OSERR, "%s: backup filename too long", j.target);
	rename_backup(j, backup, leaf);
}

void replace_target(job &j)
{
	// The name must still be the file written (or the link made): another
	// user who can write the directory may have put something else there.
	if (!name_leads_to(j.dir, j.temp.leaf(), *j.fd_sb))
		refuse_swapped(j, j.temp.name());

	// An immutable or append-only old target could be neither moved to its
	// backup name nor replaced; whether clearing worked shows in the renames.
	if ((j.old.sb.st_flags & NO_CHANGE_FLAGS) != 0 && !j.old.is_link)
		clear_no_change_flags(j.dir, j.name, j.old.sb.st_flags);

	// A link may be put where there was nothing to keep.
	if (j.s.make_backup && j.old.exists()) {
		path_buffer backup;
		const char *leaf;
		if (!backup_name(j, backup, &leaf))
			failx(j, EX_OSERR, "%s: backup filename too long", j.target);
		if (!link_backup(j, backup, leaf))
			rename_backup(j, backup, leaf);
	}

	print_verbose(j.s, j.source, j.target);
	if (j.temp.rename_over(j.name) < 0)
		fail(j, EX_OSERR, "rename: %s to %s", j.temp.name(), j.target);
	// The file at the target is now the one this job made.
	j.target_made = true;
}
