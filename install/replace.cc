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

// The number of the next numbered backup "name.~N~" in the target's
// directory, one more than the highest there, in next (decimal digits, no
// leading zero); "" when there is none. The numbers are compared and
// counted on as text: one beyond what an integer holds (which another user
// may plant) must not wrap around to a name in use. A directory that
// cannot be read ends the job: a number guessed without it could replace
// an older backup.
void next_numbered(job &j, char (&next)[NAME_MAX + 2])
{
	int fd = openat(j.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		fail(j, EX_OSERR, "%s: numbered backup", j.target);
	size_t len = strlen(j.name);
	// One place in front for the carry out of the highest digit.
	char *highest = next + 1;
	size_t digits = 0;
	alignas(struct dirent64) char buf[8192];
	ssize_t n;
	while ((n = getdents64(fd, buf, sizeof buf)) > 0) {
		for (ssize_t at = 0; at < n;) {
			const auto *d = reinterpret_cast<const struct dirent64 *>(buf + at);
			at += d->d_reclen;
			const char *e = d->d_name;
			if (strncmp(e, j.name, len) != 0 || strncmp(e + len, ".~", 2) != 0)
				continue;
			const char *number = e + len + 2;
			size_t count = strspn(number, "0123456789");
			if (*number == '0' || count == 0 || strcmp(number + count, "~") != 0)
				continue;
			if (count > digits || (count == digits && memcmp(number, highest, count) > 0)) {
				memcpy(highest, number, count);
				digits = count;
			}
		}
	}
	if (n < 0)
		fail(j, EX_OSERR, "%s: numbered backup", j.target);
	close(fd);
	next[0] = '\0';
	if (digits == 0)
		return;
	highest[digits] = '\0';
	size_t i = digits;
	while (i > 0 && highest[i - 1] == '9')
		highest[--i] = '0';
	if (i > 0) {
		highest[i - 1]++;
		memmove(next, highest, digits + 1);
	} else {
		next[0] = '1';
	}
}

// The backup name of target in buf, for messages, and its name in the
// target's directory in leaf (both end in it), numbered or not; false when
// it does not fit.
bool backup_name(job &j, path_buffer &buf, const char **leaf, bool *numbered)
{
	using kind = install_settings::backup_kind;
	char number[NAME_MAX + 2] = "";
	if (j.s.backup != kind::simple)
		next_numbered(j, number);
	*numbered = j.s.backup == kind::numbered || number[0] != '\0';
	int n = *numbered ? snprintf(buf, sizeof buf, "%s.~%s~", j.target, number[0] != '\0' ? number : "1")
			  : snprintf(buf, sizeof buf, "%s%s", j.target, j.s.backup_suffix);
	*leaf = buf + (j.name - j.target);
	if (n < 0 || static_cast<size_t>(n) >= sizeof buf)
		return false;
	// A numbered name is made here: it must also be one the directory takes.
	return !*numbered || strlen(*leaf) <= NAME_MAX;
}

int make_link_to(int dir, char *name, const void *existing)
{
	return link_short_at(dir, static_cast<const char *>(existing), name);
}

// Safe route with a backup: the old target gets its backup name through a
// hard link, renamed over the backup name, so that the target path keeps
// naming the whole old file until the temporary replaces it. 1 where the
// file system makes no hard links (then the two renames), else as
// rename_keeping.
int link_backup(job &j, const char *backup, const char *leaf, bool keep)
{
	temporary link;
	if (link.create_entry(j.dir, j.target, make_link_to, j.name) < 0)
		return 1;
	print_verbose(j.s, j.target, backup);
	int r = link.rename_over(leaf, keep);
	if (r < 0)
		link.remove();
	return r;
}

int rename_backup(job &j, const char *backup, const char *leaf, bool keep)
{
	print_verbose(j.s, j.target, backup);
	return rename_keeping(j.dir, j.name, leaf, keep);
}

// A few choices of a numbered name that another run or user took meanwhile.
constexpr int NUMBERED_TRIES = 8;

// Keeps the old target under its backup name: by a link on the safe route
// (by_link), else by a rename. A simple backup replaces the one there; a
// numbered one never replaces a file: a name taken since the directory was
// read is chosen again.
void keep_backup(job &j, bool by_link)
{
	for (int tries = 1;; tries++) {
		path_buffer backup;
		const char *leaf;
		bool numbered;
		if (!backup_name(j, backup, &leaf, &numbered))
			failx(j, EX_OSERR, "%s: backup filename too long", j.target);
		int r = by_link ? link_backup(j, backup, leaf, numbered) : 1;
		if (r > 0)
			r = rename_backup(j, backup, leaf, numbered);
		if (r == 0)
			return;
		if (errno != EEXIST || !numbered || tries == NUMBERED_TRIES)
			fail(j, EX_OSERR, "rename: %s to %s", j.target, backup);
	}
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
	keep_backup(j, false);
}

void replace_target(job &j)
{
	// The name must still be the file written (or the link made): another
	// user who can write the directory may have put something else there.
	if (!name_leads_to(j.dir, j.temp.leaf(), *j.entry_sb))
		refuse_swapped(j, j.temp.name());

	// An immutable or append-only old target could be neither moved to its
	// backup name nor replaced; whether clearing worked shows in the renames.
	if ((j.old.sb.st_flags & NO_CHANGE_FLAGS) != 0 && !j.old.is_link)
		clear_no_change_flags(j.dir, j.name, j.old.sb.st_flags);

	// A link may be put where there was nothing to keep.
	if (j.s.make_backup && j.old.exists())
		keep_backup(j, true);

	print_verbose(j.s, j.source, j.target);
	if (j.temp.rename_over(j.name) < 0)
		fail(j, EX_OSERR, "rename: %s to %s", j.temp.name(), j.target);
	// The file at the target is now the one this job made.
	j.target_made = true;
}
