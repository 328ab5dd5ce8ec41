// The strip step: the external strip program run on the written file, and the
// comparison of its result with the old target.
//
// The strip program gets a path as text and opens it by that path itself.
// Where every directory on the written path can be changed only by root or
// the installing user, it gets the written path. Elsewhere another user
// could swap a directory on the way for a link while it runs, or put a file
// of their choosing at the name: the strip program then works on a copy in
// a private directory, and install takes the result only from there.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>
#include <utility>

#include "contents.h"
#include "diagnostics.h"
#include "job.h"
#include "same_file.h"

namespace {

// Links followed while a path is walked, as the kernel bounds them.
constexpr int MAX_LINKS = 40;

bool trusted(uid_t uid)
{
	return uid == 0 || uid == geteuid();
}

// Whether only root or the installing user can change the directory.
bool closed(const struct stat &sb)
{
	return trusted(sb.st_uid) && (sb.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether what name leads to in the directory dir (status sb) is for root
// or the installing user alone to change: the directory is theirs and no
// one else may write it, or it is sticky and the entry is theirs too.
bool lookup_is_private(int dir, const struct stat &sb, const char *name)
{
	if (!trusted(sb.st_uid))
		return false;
	if (closed(sb))
		return true;
	struct stat entry;
	return (sb.st_mode & S_ISVTX) != 0 && fstatat(dir, name, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
	       trusted(entry.st_uid);
}

// What a walk checks at each step.
enum class walk_rule : uint8_t {
	private_lookups, ///< every lookup on the way is closed to other users
	trusted_links,   ///< every symbolic link followed is root's or this user's
};

// Walks path from the directory start (for a relative path) as the kernel
// resolves it, links followed, and checks each step under rule. The
// directory reached, held open (O_PATH), or -1 when a step breaks the rule
// or the path cannot be walked. With leaf, the last component is not
// walked into: its name goes there, once looked up privately
// (private_lookups), or once it is no link (trusted_links, which follows a
// link there as any other).
int walk(int start, const char *path, walk_rule rule, char (*leaf)[NAME_MAX + 1])
{
	bool private_rule = rule == walk_rule::private_lookups;
	char rest[PATH_MAX], next[PATH_MAX];
	if (snprintf(rest, sizeof rest, "%s", path) >= static_cast<int>(sizeof rest))
		return -1;
	owned_fd at(rest[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
				   : openat(start, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
	const char *p = rest;
	int links = 0;
	for (;;) {
		while (*p == '/')
			p++;
		if (*p == '\0')
			break;
		const char *end = strchrnul(p, '/');
		const char *after = end;
		while (*after == '/')
			after++;
		char name[NAME_MAX + 1];
		auto len = static_cast<size_t>(end - p);
		if (len > NAME_MAX || !at.valid())
			return -1;
		memcpy(name, p, len);
		name[len] = '\0';
		struct stat dir;
		if (fstat(at.get(), &dir) < 0)
			return -1;
		bool last = *after == '\0';
		if (last && leaf != nullptr && private_rule) {
			if (!lookup_is_private(at.get(), dir, name))
				return -1;
			memcpy(*leaf, name, len + 1);
			break;
		}
		p = after;
		// "." is the directory itself. ".." leads where the directory now
		// lies: another user who may move it (who may write it and remove
		// it from its parent, a sticky one included) may put it under a
		// directory of theirs, so one of the two must be closed to them.
		if (strcmp(name, ".") == 0)
			continue;
		if (strcmp(name, "..") == 0) {
			owned_fd up(openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
			struct stat parent;
			if (!up.valid() || fstat(up.get(), &parent) < 0 ||
			    (private_rule && !closed(dir) && !closed(parent)))
				return -1;
			at.reset(up.get());
			up.leave();
			continue;
		}
		struct stat entry;
		if ((private_rule && !lookup_is_private(at.get(), dir, name)) ||
		    fstatat(at.get(), name, &entry, AT_SYMLINK_NOFOLLOW) < 0)
			return -1;
		if (S_ISLNK(entry.st_mode)) {
			if (!private_rule && !trusted(entry.st_uid))
				return -1;
			// The link's text goes in front of what is left of the path.
			char text[PATH_MAX];
			ssize_t n = readlinkat(at.get(), name, text, sizeof text - 1);
			if (n <= 0 || ++links > MAX_LINKS)
				return -1;
			text[n] = '\0';
			if (snprintf(next, sizeof next, "%s/%s", text, p) >= static_cast<int>(sizeof next))
				return -1;
			memcpy(rest, next, strlen(next) + 1);
			p = rest;
			if (text[0] == '/')
				at.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
			continue;
		}
		if (last && leaf != nullptr) {
			memcpy(*leaf, name, len + 1);
			break;
		}
		at.reset(openat(at.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
	}
	int fd = at.get();
	at.leave();
	return fd;
}

// Whether the written path reaches the file in the directory held by
// lookups that only root or the installing user can change.
bool written_path_is_private(const job &j)
{
	char leaf[NAME_MAX + 1];
	owned_fd reached(walk(AT_FDCWD, j.written(), walk_rule::private_lookups, &leaf));
	if (!reached.valid())
		return false;
	struct stat a, b;
	return fstat(reached.get(), &a) == 0 && fstat(j.dir, &b) == 0 && same_inode(a, b);
}

// Runs the strip program on path and waits for it; the written file is
// removed when it fails.
void run_strip_program(job &j, const char *path)
{
	// Whatever stdio holds would otherwise be written a second time by the
	// child, and a verbose line must stand before the strip program's output.
	fflush(stdout);

	pid_t pid = fork();
	if (pid < 0)
		fail(j, EX_TEMPFAIL, "fork");
	if (pid == 0) {
		// An empty STRIPBIN is used as it is: the exec fails, and so does
		// the strip. --strip-program comes before it.
		const char *program = j.s.strip_program != nullptr ? j.s.strip_program : getenv("STRIPBIN");
		if (program == nullptr)
			program = "strip";
		execlp(program, program, path, static_cast<char *>(nullptr));
		warn("exec(%s)", program);
		// _exit: the child must run none of the parent's exit handlers.
		_exit(EX_OSERR);
	}

	int status;
	pid_t waited;
	do
		waited = waitpid(pid, &status, 0);
	while (waited < 0 && errno == EINTR);
	if (waited < 0)
		fail(j, EX_SOFTWARE, "wait");
	if (WIFSIGNALED(status))
		failx(j, EX_SOFTWARE, "wait: strip program killed by signal %d", WTERMSIG(status));
	if (status != 0)
		failx(j, EX_SOFTWARE, "wait: strip program exited with status %d", WEXITSTATUS(status));
}

// The strip program's result, at name in dir: opened without following a
// link, and taken only when it is a regular file of one link, owned by this
// user; anything else gives -1 with EFTYPE, for the caller to refuse.
int open_result(job &j, int dir, const char *name, const char *shown, file_status *sb)
{
	int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		fail(j, EX_OSERR, "stripping %s", j.target);
	if (file_fstat(fd, sb) < 0)
		fail(j, EX_OSERR, "%s", shown);
	if (!S_ISREG(sb->st_mode) || sb->st_uid != geteuid() || sb->st_nlink != 1) {
		close(fd);
		errno = EFTYPE;
		return -1;
	}
	return fd;
}

// A directory for the private place: TMPDIR, else /tmp, the first that only
// root or the installing user can change, held open; -1 when neither is.
int private_base(const char **path)
{
	const char *tmpdir = getenv("TMPDIR");
	for (const char *candidate : {tmpdir, "/tmp"}) {
		if (candidate == nullptr || candidate[0] == '\0')
			continue;
		int fd = walk(AT_FDCWD, candidate, walk_rule::private_lookups, nullptr);
		struct stat sb;
		if (fd >= 0 && fstat(fd, &sb) == 0 && trusted(sb.st_uid) &&
		    ((sb.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (sb.st_mode & S_ISVTX) != 0)) {
			*path = candidate;
			return fd;
		}
		if (fd >= 0)
			close(fd);
	}
	return -1;
}

// The copy of the written file in the private place that the strip program
// works on.
void copy_to_private_place(job &j, const file_status &written)
{
	const char *base = nullptr;
	int base_fd = private_base(&base);
	if (base_fd < 0)
		failx(j, EX_OSERR, "%s: no directory that only root or the installing user can write for the strip program "
				   "(TMPDIR, /tmp)",
		      j.target);
	const char *leaf = strrchr(j.name, '/');
	leaf = leaf != nullptr ? leaf + 1 : j.name;
	owned_fd copy(j.stripped.create(base_fd, base, leaf[0] != '\0' ? leaf : "file"));
	if (!copy.valid())
		fail(j, EX_OSERR, "%s", j.stripped.path());
	if (lseek(j.fd.get(), 0, SEEK_SET) < 0)
		fail(j, EX_OSERR, "lseek: %s", j.written());
	copy_report r = copy_contents(j.held.devices,
				      {j.fd.get(), static_cast<uint64_t>(written.st_size), written.st_dev,
				       written.st_blocks * 512 < written.st_size},
				      copy.get());
	if (!r.ok())
		copy_between_failed(j, r, j.written(), j.stripped.path());
}

// Brings the result (open on result, status sb) from the private place to
// the written name in the directory held: renamed there with the owner and
// group that the target's directory gave the written file (status
// written), or, from another file system or where it cannot get them,
// copied into a new temporary file there that is renamed over it. The
// working descriptor is then open on what is at the name.
void bring_result(job &j, owned_fd &result, file_status sb, const file_status &written)
{
	// Nobody else may read it once it is in the target's directory. The
	// status says so, for the mode asked to be set after.
	if (fchmod(result.get(), 0600) < 0)
		fail(j, EX_OSERR, "%s", j.stripped.path());
	sb.st_mode = (sb.st_mode & ~07777) | 0600;
	bool owned = (sb.st_uid == written.st_uid && sb.st_gid == written.st_gid) ||
		     fchown(result.get(), written.st_uid, written.st_gid) == 0;
	if (owned && renameat(j.stripped.dir(), j.stripped.leaf(), j.dir, j.written_name()) == 0) {
		sb.st_uid = written.st_uid;
		sb.st_gid = written.st_gid;
		j.fd = std::move(result);
		j.entry_sb = sb;
		return;
	}
	if (owned && errno != EXDEV)
		fail(j, EX_OSERR, "rename: %s to %s", j.stripped.path(), j.written());
	temporary copy;
	owned_fd into(copy.create_file(j.dir, j.target));
	if (!into.valid())
		fail(j, EX_OSERR, "%s", copy.name());
	copy_report r = copy_contents(j.held.devices,
				      {result.get(), static_cast<uint64_t>(sb.st_size), sb.st_dev,
				       sb.st_blocks * 512 < sb.st_size},
				      into.get());
	file_status now;
	if (!r.ok() || file_fstat(into.get(), &now) < 0) {
		copy.remove();
		if (!r.ok())
			copy_between_failed(j, r, j.stripped.path(), copy.name());
		fail(j, EX_OSERR, "%s", copy.name());
	}
	if (copy.rename_over(j.written_name()) < 0) {
		copy.remove();
		fail(j, EX_OSERR, "rename: %s to %s", copy.name(), j.written());
	}
	j.fd = std::move(into);
	j.entry_sb = now;
}

} // namespace

bool link_leads_by_trusted_links(int dir, const char *name, const file_status &reached)
{
	char leaf[NAME_MAX + 1] = "";
	owned_fd at(walk(dir, name, walk_rule::trusted_links, &leaf));
	struct stat sb;
	return at.valid() && leaf[0] != '\0' && fstatat(at.get(), leaf, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
	       same_inode(sb, reached);
}

void strip_file(job &j)
{
	file_status before;
	if (file_fstat(j.fd.get(), &before) < 0)
		fail(j, EX_OSERR, "%s", j.written());

	if (written_path_is_private(j)) {
		run_strip_program(j, j.written());
		// The strip program may have put a new file at the path: read it
		// anew. Only root and this user can change the directory.
		file_status sb;
		j.fd.reset(open_result(j, j.dir, j.written_name(), j.written(), &sb));
		if (!j.fd.valid() || sb.st_dev != before.st_dev)
			refuse_swapped(j, j.written());
		j.entry_sb = sb;
		return;
	}

	copy_to_private_place(j, before);
	run_strip_program(j, j.stripped.path());
	file_status sb;
	owned_fd result(open_result(j, j.stripped.dir(), j.stripped.leaf(), j.stripped.path(), &sb));
	// Nobody else can write the private directory: what was written is
	// still the job's, and the failure path removes it.
	if (!result.valid())
		fail(j, EX_OSERR, "%s", j.stripped.path());
	bring_result(j, result, sb, before);
	j.stripped.remove();
	// What is at the written name must be the result brought, not another
	// user's file put there meanwhile.
	if (!name_leads_to(j.dir, j.written_name(), *j.entry_sb))
		refuse_swapped(j, j.written());
}

outcome compare_stripped(job &j)
{
	owned_fd target_fd(openat(j.dir, j.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!target_fd.valid())
		fail(j, EX_OSERR, "%s", j.target);

	// Another file than the one checked (a link put at the name since) is
	// never kept: the temporary replaces whatever is at the name.
	const file_status &old = j.old.sb;
	file_status at_name;
	if (file_fstat(target_fd.get(), &at_name) < 0 || !S_ISREG(at_name.st_mode) || !same_inode(at_name, old))
		return outcome::go_on;
	// Equal, the comparison read all of the stripped result.
	const file_status &sb = *j.entry_sb;
	if (!digest_on_the_way(j, [&](digest_state *digest) {
		    return compare_contents({j.fd.get(), static_cast<uint64_t>(sb.st_size), sb.st_dev},
					    {target_fd.get(), static_cast<uint64_t>(old.st_size), old.st_dev}, digest) == 0;
	    }))
		return outcome::go_on;
	if (old.st_nlink == 1) {
		// Keep the old target as it is.
		keep_old_target(j, std::move(target_fd), nullptr);
		return outcome::kept;
	}
	// The target path gets a file of its own, apart from the other links,
	// but it keeps the times of the unchanged contents.
	const struct timespec times[2] = {{old.st_atim.tv_sec, 0}, {old.st_mtim.tv_sec, 0}};
	(void)futimens(j.fd.get(), times);
	return outcome::go_on;
}
