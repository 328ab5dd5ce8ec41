// install -l: a hard or symbolic link at the target, made under a
// temporary name in the target's directory, given its owner there, and
// renamed over the target like the temporary file of the safe route.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "installation.h"
#include "metalog.h"
#include "mktemp.h"
#include "paths.h"
#include "same_file.h"
#include "split_path.h"

namespace {

bool is_absolute(link_kind k)
{
	return k == link_kind::absolute || k == link_kind::mixed_absolute;
}

// The contents of the symbolic link at target: the source as given (s),
// its absolute path inside -D's directory (a), or the path from the
// target's directory to it (r), both from the lexically normal paths.
void link_contents(const staging &st, const char *source, const char *target, path_buffer &out)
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
	if (relative_path(split_path(dir).dir(), from, out) < 0)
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
// as it will be read from there; all zeros when it leads nowhere.
file_status seen_status(const staging &st, const char *contents, const char *target)
{
	path_buffer seen;
	file_status sb{};
	if (!seen_from_target(st, contents, target, seen) || file_stat(seen, &sb) < 0)
		sb = {};
	return sb;
}

// A symbolic link at a target that is the file it would lead to would
// take that file's name (for s: when the target is the file's only name,
// which would become a link to itself).
void refuse_link_to_itself(const installation &job, const file_status &leads_to)
{
	if (job.old.kind != target_status::FOUND || job.old.is_link || leads_to.st_ino == 0 ||
	    !same_inode(leads_to, job.old.sb))
		return;
	if (job.s.stage.link != link_kind::symbolic || job.old.sb.st_nlink == 1)
		errx(EX_USAGE, "%s and %s are the same file", job.source, job.target);
}

// The descriptors of a call that returns early, unless the process ends
// right after.
void release(const installation &job, uint32_t flags)
{
	if ((flags & LAST_CALL) == 0 && job.from_fd >= 0)
		close(job.from_fd);
}

int make_symbolic(char *path, const void *contents)
{
	return symlink_short(static_cast<const char *>(contents), path);
}

int make_hard(char *path, const void *fd)
{
	return link_fd_short(*static_cast<const int *>(fd), path);
}

// Errors of a hard link that a mixed link answers with a symbolic one:
// another file system, one that makes no hard links, a file that this user
// may not link (protected hard links), too many links.
bool hard_link_impossible(int error)
{
	return error == EXDEV || error == EPERM || error == EMLINK || error == EOPNOTSUPP;
}

// A symbolic link at target that already holds contents.
bool holds(const char *target, const char *contents)
{
	char buf[PATH_MAX];
	ssize_t n = readlink(target, buf, sizeof buf);
	return n >= 0 && static_cast<size_t>(n) == strlen(contents) && memcmp(buf, contents, static_cast<size_t>(n)) == 0;
}

// The symbolic link just made under job.temp becomes the working
// descriptor (opened on the link itself), and gets the owner and group
// asked for, on itself.
void take_symbolic_link(installation &job)
{
	const install_settings &s = job.s;
	job.fd = open(job.temp, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (job.fd < 0 || file_fstat(job.fd, &job.fd_sb) < 0)
		fail(job, EX_OSERR, "%s", job.temp);
	// Another user who can write the directory may have swapped the name.
	if (!S_ISLNK(job.fd_sb.st_mode) || job.fd_sb.st_uid != geteuid()) {
		job.made = false;
		register_temporary(TEMP_FILE, nullptr);
		errc(EX_OSERR, EFTYPE, "%s", job.temp);
	}
	job.fd_known = true;
	if (!s.stage.unprivileged && (s.uid != ID_NOT_GIVEN || s.gid != ID_NOT_GIVEN) &&
	    fchownat(job.fd, "", s.uid, s.gid, AT_EMPTY_PATH) < 0)
		fail(job, EX_OSERR, "%s: chown/chgrp", job.target);
}

} // namespace

void install_link(const install_settings &s, const char *source, const char *target, uint32_t flags)
{
	const staging &st = s.stage;
	installation job{s, source, target};

	if ((flags & DIR_TARGET) != 0) {
		const char *name = source + split_path(source).head.size();
		int n = snprintf(job.composed, sizeof job.composed, "%s/%s", target, name);
		if (n < 0 || static_cast<size_t>(n) >= sizeof job.composed)
			errc(EX_OSERR, ENAMETOOLONG, "%s/%s", target, name);
		job.target = job.composed;
	}

	// A hard link needs the source: the regular file opened here is the
	// one linked, whatever its name leads to afterwards. It is opened for
	// reading when its digest may have to be logged.
	bool hard = makes_hard_link(st.link);
	path_buffer contents;
	if (hard) {
		int how = st.logging() && st.digest != digest_kind::none ? O_RDONLY | O_NONBLOCK | O_NOCTTY : O_PATH;
		job.from_fd = open(source, how | O_CLOEXEC);
		if (job.from_fd < 0 || file_fstat(job.from_fd, &job.from) < 0)
			err(EX_OSERR, "%s", source);
		if (!S_ISREG(job.from.st_mode))
			errc(EX_OSERR, EFTYPE, "%s", source);
	}

	job.old = query_target(job.target);
	if (job.old.kind == target_status::FOUND && !job.old.is_link) {
		if (!S_ISREG(job.old.sb.st_mode)) {
			warnc(EFTYPE, "%s", job.target);
			release(job, flags);
			return;
		}
		// A hard link that is there already is kept.
		if (hard && same_inode(job.from, job.old.sb)) {
			if (st.logging())
				log_hard_link(s, source, job.from_fd, job.from, job.target);
			release(job, flags);
			return;
		}
	}
	// What a symbolic link leads to is seen from the target, where it is
	// read, not from here: a symbolic link needs no source.
	if (!hard) {
		link_contents(st, source, job.target, contents);
		refuse_link_to_itself(job, seen_status(st, contents, job.target));
	}

	bool symbolic = !hard;
	if (hard) {
		if (create_temporary_entry(job.target, job.temp, make_hard, &job.from_fd) == 0) {
			job.fd = job.from_fd;
			job.fd_sb = job.from;
			job.fd_known = true;
		} else if (st.link != link_kind::hard && hard_link_impossible(errno)) {
			symbolic = true;
			link_contents(st, source, job.target, contents);
			refuse_link_to_itself(job, seen_status(st, contents, job.target));
		} else
			err(EX_OSERR, "%s", job.target);
	}
	if (symbolic) {
		// -C: a link that already holds the contents stays as it is.
		if (s.compare && job.old.is_link && holds(job.target, contents)) {
			if (st.logging()) {
				file_status link;
				if (file_lstat(job.target, &link) < 0)
					err(EX_OSERR, "%s", job.target);
				log_symbolic_link(s, job.target, contents, link);
			}
			release(job, flags);
			return;
		}
		if (create_temporary_entry(job.target, job.temp, make_symbolic, contents) < 0)
			err(EX_OSERR, "%s", job.temp);
		job.made = true;
		job.written = job.temp;
		take_symbolic_link(job);
	}
	job.made = true;
	job.written = job.temp;
	job.safe_route = true;
	replace_target(job);

	if (st.logging()) {
		if (symbolic)
			log_symbolic_link(s, job.target, contents, job.fd_sb);
		else
			log_hard_link(s, source, job.from_fd, job.from, job.target);
	}
	if ((flags & LAST_CALL) == 0) {
		if (symbolic)
			close(job.fd);
		if (job.from_fd >= 0)
			close(job.from_fd);
	}
}
