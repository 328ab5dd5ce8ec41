// install -l: the stage that makes a hard or symbolic link at the target,
// under a temporary name in the target's directory, given its owner there;
// the sequence renames it over the target like the temporary file of the
// safe route.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "job.h"
#include "mktemp.h"
#include "paths.h"
#include "same_file.h"
#include "split_path.h"
#include "stage_paths.h"

namespace {

bool is_absolute(link_kind k)
{
	return k == link_kind::absolute || k == link_kind::mixed_absolute;
}

// The directory dir (absolute and normal) as the kernel reaches it, where
// a link in it is read, into out: a link among its components (a merged
// stage/lib -> usr/lib) is followed, and the result is taken back inside
// -D's directory, so that it compares with the source's lexical path.
// false where that cannot be told: the text holds.
bool reached_directory(const staging &st, const run_held &held, int dir_fd, std::string_view dir, path_buffer &out)
{
	path_buffer text, at;
	std::string_view rest;
	snprintf(text, sizeof text, "%.*s", static_cast<int>(dir.size()), dir.data());
	if (place_in_stage(st, held, dir_fd, text, at, &rest) != stage_place::inside)
		return false;
	const char *sep = rest.empty() || strcmp(st.destdir, "/") == 0 ? "" : "/";
	int n = snprintf(out, sizeof out, "%s%s%.*s", st.destdir, sep, static_cast<int>(rest.size()), rest.data());
	return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// The contents of the symbolic link at target: the source as given (s),
// its absolute path inside -D's directory (a), or the path from the
// target's directory to it (r), both from the lexically normal paths.
void link_contents(const staging &st, const run_held &held, const char *source, const char *target, int dir_fd,
		   path_buffer &out)
{
	if (st.link == link_kind::symbolic) {
		if (snprintf(out, sizeof out, "%s", source) >= static_cast<int>(sizeof out))
			errc(EX_OSERR, ENAMETOOLONG, "%s", source);
		return;
	}
	char from[PATH_MAX], dir[PATH_MAX];
	if (normalize_path(st.cwd, source, from) < 0)
		errc(EX_OSERR, ENAMETOOLONG, "%s", source);
	if (is_absolute(st.link)) {
		// The command line was checked: the source lies inside.
		std::string_view rest;
		(void)path_inside(st.destdir, from, &rest);
		if (snprintf(out, sizeof out, "/%.*s", static_cast<int>(rest.size()), rest.data()) >= static_cast<int>(sizeof out))
			errc(EX_OSERR, ENAMETOOLONG, "%s", source);
		return;
	}
	if (normalize_path(st.cwd, target, dir) < 0)
		errc(EX_OSERR, ENAMETOOLONG, "%s", target);
	std::string_view at = split_path(dir).dir();
	path_buffer reached;
	if (reached_directory(st, held, dir_fd, at, reached))
		at = reached;
	if (relative_path(at, from, out) < 0)
		errc(EX_OSERR, ENAMETOOLONG, "%s", source);
}

// The path from here of what a symbolic link at target holding contents
// leads to: relative contents are taken from the target's directory,
// absolute ones inside -D's directory. false when it does not fit.
bool seen_from_target(const staging &st, const char *contents, const char *target, path_buffer &out)
{
	int n;
	if (contents[0] == '/') {
		n = snprintf(out, sizeof out, "%s%s", st.destdir_name != nullptr ? st.destdir : "", contents);
	} else {
		std::string_view dir = split_path(target).head;
		n = snprintf(out, sizeof out, "%.*s%s", static_cast<int>(dir.size()), dir.data(), contents);
	}
	return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// The status of what a symbolic link at target holding contents leads to,
// as it will be read from there (relative contents from the target's
// directory held open); all zeros when it leads nowhere.
file_status seen_status(const staging &st, const char *contents, const char *target, int dir_fd)
{
	path_buffer seen;
	file_status sb{};
	if (contents[0] != '/' && dir_fd >= 0) {
		if (file_statat(dir_fd, contents, &sb, 0) < 0)
			sb = {};
		return sb;
	}
	if (!seen_from_target(st, contents, target, seen) || file_stat(seen, &sb) < 0)
		sb = {};
	return sb;
}

// A symbolic link at a target that is the file it would lead to would
// take that file's name (for s: when the target is the file's only name,
// which would become a link to itself).
void refuse_link_to_itself(const job &j, const file_status &leads_to)
{
	if (j.old.kind != target_status::found || j.old.is_link || leads_to.st_ino == 0 ||
	    !same_inode(leads_to, j.old.sb))
		return;
	if (j.s.stage.link != link_kind::symbolic || j.old.sb.st_nlink == 1)
		errx(EX_USAGE, "%s and %s are the same file", j.source, j.target);
}

int make_symbolic(int dir, char *name, const void *contents)
{
	return symlink_short_at(static_cast<const char *>(contents), dir, name);
}

int make_hard(int dir, char *name, const void *fd)
{
	return link_fd_short_at(*static_cast<const int *>(fd), dir, name);
}

// Errors of a hard link that a mixed link answers with a symbolic one:
// another file system, one that makes no hard links, a file that this user
// may not link (protected hard links), too many links.
bool hard_link_impossible(int error)
{
	return error == EXDEV || error == EPERM || error == EMLINK || error == EOPNOTSUPP;
}

} // namespace

bool make_hard_link(job &j)
{
	int from = j.from_fd.get();
	if (j.temp.create_entry(j.dir, j.target, make_hard, &from) == 0) {
		j.entry_sb = j.from;
		return true;
	}
	if (j.s.stage.link != link_kind::hard && hard_link_impossible(errno))
		return false;
	err(EX_OSERR, "%s", j.target);
}

void prepare_symbolic_link(job &j)
{
	link_contents(j.s.stage, j.held, j.source, j.target, j.dir, j.contents);
	refuse_link_to_itself(j, seen_status(j.s.stage, j.contents, j.target, j.dir));
}

bool link_holds_contents(const job &j)
{
	if (!j.s.compare || !j.old.is_link)
		return false;
	char buf[PATH_MAX];
	ssize_t n = readlinkat(j.dir, j.name, buf, sizeof buf);
	return n >= 0 && static_cast<size_t>(n) == strlen(j.contents) &&
	       memcmp(buf, j.contents, static_cast<size_t>(n)) == 0;
}

void make_symbolic_link(job &j)
{
	const install_settings &s = j.s;
	if (j.temp.create_entry(j.dir, j.target, make_symbolic, j.contents) < 0) {
		// No directory held: why it could not be opened.
		if (j.dir == -1)
			errno = j.dir_error;
		err(EX_OSERR, "%s", j.temp.name());
	}
	// The link becomes the working descriptor, opened on the link itself,
	// and gets the owner and group asked for, on itself.
	j.fd.reset(openat(j.dir, j.temp.leaf(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
	file_status sb;
	if (!j.fd.valid() || file_fstat(j.fd.get(), &sb) < 0)
		fail(j, EX_OSERR, "%s", j.temp.name());
	// Another user who can write the directory may have swapped the name.
	if (!S_ISLNK(sb.st_mode) || sb.st_uid != geteuid())
		refuse_swapped(j, j.temp.name());
	j.entry_sb = sb;
	if (!s.stage.unprivileged && (s.uid != ID_NOT_GIVEN || s.gid != ID_NOT_GIVEN) &&
	    fchownat(j.fd.get(), "", s.uid, s.gid, AT_EMPTY_PATH) < 0)
		fail(j, EX_OSERR, "%s: chown/chgrp", j.target);
}
