// Directory mode: each operand created with its missing parents, then given
// the requested owner, group and mode.
//
// The walk goes component by component through descriptors: a directory
// made here is opened without following a link and the walk goes on inside
// it, so that another user who can write a parent cannot swap it for a link
// and steer the rest of the walk, or the owner and mode, elsewhere. A
// component that was there before is followed when it is a link to a
// directory, as mkdir -p does.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "directories.h"
#include "errno_keeper.h"
#include "held.h"
#include "kernel_proc.h"
#include "metalog.h"
#include "paths.h"
#include "settings.h"
#include "split_path.h"
#include "stage_paths.h"
#include "targets.h"

namespace {

constexpr int DIR_OPEN = O_PATH | O_DIRECTORY | O_CLOEXEC;

// fchmodat2 (Linux 6.6), which the C library here does not wrap yet.
#ifdef SYS_fchmodat2
constexpr long SYS_FCHMODAT2 = SYS_fchmodat2;
#else
constexpr long SYS_FCHMODAT2 = 452;
#endif

// One walk: the settings, and under -D the operand whole (the walk cuts
// its text), for the messages.
struct walk {
	const install_settings &s;
	const run_held &held;
	char operand[PATH_MAX];
	bool parents_only = false; ///< -D of the file forms: every directory made is a parent
};

// Under -D: the entry name in the directory open on at, as the kernel
// reaches it now, must lie inside -D's directory. The checks before the
// walk looked at the text: another user who can write the stage may have
// swapped a directory on the way for a link since.
void check_inside_stage(const walk &w, int at, const char *name)
{
	check_made_inside_stage(w.s.stage, w.held, at, name, w.operand);
}

// Opens the component name (relative to at) as a directory, creating it
// when it is missing; prefix is the path up to it, for the messages. A
// parent made here (not last, the operand itself) goes into the log.
int enter(const walk &w, int at, const char *name, const char *prefix, bool last)
{
	const install_settings &s = w.s;
	int fd = openat(at, name, DIR_OPEN);
	if (fd >= 0)
		return fd;
	if (errno == ENOTDIR)
		errx(EX_OSERR, "%s exists but is not a directory", prefix);
	if (errno != ENOENT)
		err(EX_OSERR, "mkdir %s", prefix);

	// Another process (a parallel build) may make it between the two
	// calls: a directory is as good as one made here, a link is not.
	check_inside_stage(w, at, name);
	bool made = mkdirat(at, name, 0755) == 0;
	if (!made && errno != EEXIST)
		err(EX_OSERR, "mkdir %s", prefix);
	int saved = errno;
	fd = openat(at, name, DIR_OPEN | O_NOFOLLOW);
	if (fd < 0)
		errc(EX_OSERR, made ? errno : saved, "mkdir %s", prefix);
	if (made && s.verbose)
		printf("install: mkdir %s\n", prefix);
	file_status sb;
	if (made && !last && w.held.logging()) {
		if (file_fstat(fd, &sb) < 0)
			err(EX_OSERR, "%s", prefix);
		log_directory(s, w.held, prefix, fd, sb, false);
	}
	return fd;
}

// The mode of the file open on the O_PATH descriptor fd: by the kernel's
// fchmodat2 with an empty path; where the kernel lacks it, through the fd's
// entry in the kernel's /proc, which names the inode itself (a /proc of
// another user's making is never used).
int chmod_descriptor(int fd, mode_t mode)
{
	if (syscall(SYS_FCHMODAT2, fd, "", mode, AT_EMPTY_PATH) == 0)
		return 0;
	if (errno != ENOSYS && errno != EINVAL)
		return -1;
	int proc = open_kernel_proc();
	if (proc < 0) {
		errno = ENOSYS;
		return -1;
	}
	char entry[32];
	proc_fd_entry(fd, entry);
	int r = fchmodat(proc, entry, mode, 0);
	errno_keeper keep;
	close(proc);
	return r;
}

// Sets owner, group and mode of the directory open on fd (an O_PATH
// descriptor).
void set_attributes(int fd, const char *path, const install_settings &s)
{
	if (!s.stage.unprivileged && (s.uid != ID_NOT_GIVEN || s.gid != ID_NOT_GIVEN) &&
	    fchownat(fd, "", s.uid, s.gid, AT_EMPTY_PATH) < 0)
		warn("chown %u:%u %s", s.uid, s.gid, path);
	if (chmod_descriptor(fd, s.mode) < 0)
		warn("chmod %o %s", static_cast<unsigned>(s.mode), path);
}

// Creates the missing directories of path, which is cut in place at each
// component's end for the one step and put back after it. Returns the
// descriptor of the directory that the whole path names.
int make_path(char *path, const walk &w)
{
	int at = AT_FDCWD;
	char *name = path;
	for (char *p = path;; ++p) {
		// A component ends at a '/' (never the leading one) or at the end.
		if (*p != '\0' && (*p != '/' || p == path))
			continue;
		char saved = *p;
		// Repeated and trailing slashes name the directory just entered.
		if (p != name || at == AT_FDCWD) {
			// Only slashes after it: the operand itself.
			bool last = !w.parents_only && p[strspn(p, "/")] == '\0';
			*p = '\0';
			// The first component is looked up by the prefix, which is
			// also how an absolute path starts at the root.
			int fd = enter(w, at, at == AT_FDCWD ? path : name, path, last);
			*p = saved;
			if (at != AT_FDCWD)
				close(at);
			at = fd;
		}
		if (saved == '\0')
			return at;
		name = p + 1;
	}
}

} // namespace

bool make_target_directories(const install_settings &s, const run_held &held, target_dir &made)
{
	// The directory form's directory whole, and a last operand that names
	// a directory by its ending ("x/", "x/."); else the target's directory,
	// where its path names one.
	const char *last = s.operands[s.noperands - 1];
	path_split sp = split_path(last);
	bool whole = s.target_directory || s.noperands > 2 || sp.name.empty() || sp.name == ".";
	path_buffer path;
	if (whole ? snprintf(path, sizeof path, "%s", last) >= static_cast<int>(sizeof path) : !directory_of(last, path))
		errc(EX_OSERR, ENAMETOOLONG, "%s", last);
	if (!whole && sp.head.empty())
		return false;
	walk w{s, held, "", true};
	if (s.stage.destdir_name != nullptr)
		snprintf(w.operand, sizeof w.operand, "%s", last);
	int fd = make_path(path, w);
	check_inside_stage(w, fd, "");
	// "x/..": the target is no entry of the directory made.
	if (sp.name == "..") {
		close(fd);
		return false;
	}
	made = {fd, 0, whole ? nullptr : sp.name.data()};
	return true;
}

void make_directories(const install_settings &s, const run_held &held)
{
	walk w{s, held, ""};
	for (int i = 0; i < s.noperands; i++) {
		char *path = s.operands[i];
		if (s.stage.destdir_name != nullptr)
			snprintf(w.operand, sizeof w.operand, "%s", path);
		int fd = make_path(path, w);
		// What was there is followed, links too: the directory reached
		// must still be inside -D's.
		check_inside_stage(w, fd, "");
		set_attributes(fd, path, s);
		if (held.logging()) {
			file_status sb;
			if (file_fstat(fd, &sb) < 0)
				err(EX_OSERR, "%s", path);
			log_directory(s, held, path, fd, sb, true);
		}
		if (i + 1 < s.noperands)
			close(fd);
	}
	exit(EX_OK);
}
