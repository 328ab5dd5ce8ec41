// The job of one entry's installation: what it holds (descriptors, the
// temporary name, the statuses taken) and its one failure path. The stages
// act on it; the sequence of them is in install_file.cc.
#pragma once

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "fileflags.h"
#include "held.h"
#include "settings.h"
#include "targets.h"

struct copy_report;

/// A descriptor that the job owns: closed when the job ends, unless the
/// process ends right after and it is left to the exit.
class owned_fd {
public:
	owned_fd() = default;
	explicit owned_fd(int fd) : fd_(fd) {}
	~owned_fd() { reset(); }
	owned_fd(const owned_fd &) = delete;
	owned_fd &operator=(const owned_fd &) = delete;
	owned_fd(owned_fd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
	owned_fd &operator=(owned_fd &&other) noexcept
	{
		if (this != &other) {
			reset(other.fd_);
			other.fd_ = -1;
		}
		return *this;
	}

	int get() const { return fd_; }
	bool valid() const { return fd_ >= 0; }
	/// Closes what is held and takes fd.
	void reset(int fd = -1)
	{
		if (fd_ >= 0)
			close(fd_);
		fd_ = fd;
	}
	/// Gives the descriptor up without closing it: the exit closes it.
	void leave() { fd_ = -1; }

private:
	int fd_ = -1;
};

/// The temporary name beside the target that the job made, in the
/// target's directory held open. It is registered with the handler of the
/// ending signals from its creation until it is renamed over the target,
/// disowned or removed: held() is then the one record of who owns it.
class temporary {
public:
	temporary() = default;
	temporary(const temporary &) = delete;
	temporary &operator=(const temporary &) = delete;

	/// Creates a file in dir (the directory of target, held open) under
	/// the name "INS@" and four characters. Its descriptor (read-write),
	/// or -1 with errno.
	int create_file(int dir, const char *target);
	/// Makes an entry under such a name by make(dir, name, context), which
	/// returns 0 or -1 with errno as a link call does. The result of make.
	using maker = int (*)(int dir, char *name, const void *context);
	int create_entry(int dir, const char *target, maker make, const void *context);

	bool held() const { return held_; }
	/// The name as a path beside the target, for messages.
	const char *name() const { return name_; }
	/// The name in the directory held.
	const char *leaf() const { return name_ + leaf_at_; }
	/// Renames the name over to (a name in the same directory), and gives
	/// it up when that worked, with the ending signals held off between
	/// the two: a signal then must not remove what another user may put
	/// under the freed name. 0, or -1 with errno as rename. keep: a file
	/// at to is never replaced (EEXIST), see rename_keeping.
	int rename_over(const char *to, bool keep = false);
	/// Another user put something else at the name: never removed.
	void disown() { release(); }
	/// Removes the name, keeping errno; the ending signals held off as above.
	void remove();

private:
	void release();
	void start(int dir, const char *target);

	/// Written by the creation before any use: held_ says when it names one.
	path_buffer name_;
	size_t leaf_at_ = 0;
	int dir_ = -1;
	bool held_ = false;
};

/// renameat within dir; keep: without replacing a file at to (EEXIST),
/// or, where the file system cannot promise that, as renameat.
int rename_keeping(int dir, const char *from, const char *to, bool keep);

/// The private directory in which the strip program works where the
/// written path could be steered by another user: made under a directory
/// that only root or the installing user can change, with mode 0700, and
/// one file in it. Registered with the handler of the ending signals, as a
/// temporary is, until removed.
class strip_place {
public:
	strip_place() = default;
	strip_place(const strip_place &) = delete;
	strip_place &operator=(const strip_place &) = delete;

	/// Makes the directory "INS@" and six characters in base (its path
	/// base_path, held open on base_fd, which the place owns from the call
	/// on) and the file leaf in it, mode 0600. The file's descriptor
	/// (read-write), or -1 with errno.
	int create(int base_fd, const char *base_path, const char *leaf);
	bool held() const { return held_; }
	/// The file's path, as the strip program gets it.
	const char *path() const { return path_; }
	/// The directory, held open (O_PATH), and the file's name in it.
	int dir() const { return dir_; }
	const char *leaf() const { return path_ + leaf_at_; }
	/// Removes the directory with the file, when still there, and what
	/// else the strip program left in it, keeping errno; the ending
	/// signals held off meanwhile.
	void remove();

private:
	path_buffer path_;
	char dir_name_[16];
	size_t leaf_at_ = 0;
	int base_ = -1;
	int dir_ = -1;
	bool held_ = false;
};

/// How the new entry is made: the one stage of the sequence that differs.
enum class entry_kind : uint8_t {
	copy,      ///< the source's contents copied into a new file
	empty,     ///< "/dev/null" as the source of a file target: an empty file
	hard_link, ///< a hard link to the source
	symbolic,  ///< a symbolic link
};

/// What a stage tells the sequence: go on with the next stage, skip the
/// entry (warned about), or the old target kept as the entry, which no
/// stage then makes.
enum class outcome : uint8_t { go_on, skip, kept };

/// Where the entry goes: the old target kept, a new file made at the target
/// (after the old one is moved away), or a temporary renamed over it.
enum class route : uint8_t { direct, safe, kept };

struct job {
	/// The buffers (composed, contents, the temporary's name, the digest's
	/// context) are written before they are read: they are left
	/// uninitialized, not cleared for every entry.
	job(const install_settings &settings, run_held &run, const char *src, const char *to, entry_kind k)
		: s(settings), held(run), source(src), target(to), kind(k)
	{
	}
	job(const job &) = delete;
	job &operator=(const job &) = delete;

	const install_settings &s;
	run_held &held; ///< the run's, built by main
	const char *source; ///< as given, for messages and the -v line
	const char *target; ///< the target path (composed in the directory form), for messages and the log
	/// The target's directory, opened before the checks and borrowed from
	/// the caller, and the target's name in it: every stage reaches the
	/// target, its temporary and its backup through them, never by the
	/// path again. dir is -1 when the directory could not be opened
	/// (dir_error: why), AT_FDCWD with the whole path as name for a path
	/// that names no entry in a directory ("x/", "x/.."): nothing is made
	/// there (a link's: see target_dir).
	int dir = AT_FDCWD;
	int dir_error = 0;
	const char *name = nullptr;
	bool dir_passes_no_flags = false; ///< see target_dir
	const entry_kind kind; ///< chosen before the stages, never changed
	route way = route::direct;
	file_status from{};  ///< the source; for a symbolic link what it leads to
	target_status old{}; ///< the old target before anything changed
	owned_fd from_fd;
	owned_fd fd;         ///< the working descriptor
	/// The status of the entry made or kept, once taken: the working
	/// descriptor's file; for a hard link the source's, which it is; for
	/// a symbolic link the link's own.
	std::optional<file_status> entry_sb;
	temporary temp;
	strip_place stripped; ///< -s where the written path is not private
	bool target_made = false; ///< direct route: the file at target is this job's
	/// Safe route: the immutable and append-only flags, which would forbid
	/// the rename, are set after it.
	std::optional<unsigned long> flags_after_rename;
	path_buffer composed;
	path_buffer contents; ///< a symbolic link's contents
	/// -h with a log: the digest of the installed contents, taken while
	/// they pass (digest_done once complete; see digest_on_the_way), and
	/// its hex form.
	digest_state digest;
	bool digest_done = false;
	char digest_hex[DIGEST_HEX_MAX] = "";
	/// -L: the log's end while the record's room is reserved past it, from
	/// the room had to the record's write (-1 otherwise): the failure path
	/// gives the room back.
	off_t log_room_at = -1;

	/// The job made an entry that its failure path removes: the temporary,
	/// or the file or link at the target.
	bool owns_entry() const { return temp.held() || target_made; }

	/// The path that holds the working descriptor's file.
	const char *written() const { return temp.held() ? temp.name() : target; }
	/// Its name in the target's directory.
	const char *written_name() const { return temp.held() ? temp.leaf() : name; }
};

/// The link at the target, made or kept, is a symbolic one: -l s, or a
/// mixed link that the file system would not make hard (its entry's
/// status is the link's own; a hard link's is the source's, or not taken
/// where the one there was kept).
inline bool made_symbolic(const job &j)
{
	return j.kind == entry_kind::symbolic || (j.entry_sb && S_ISLNK(j.entry_sb->st_mode));
}

/// The temporary name, or the entry that the job made at the target, taken
/// in the directory held, wherever the kernel now has that directory;
/// nothing that the job does not own. errno is kept.
void remove_made(job &j);

/// The one failure path of a job: removes what the job made and still owns
/// (keeping the error number), then reports the message with the error
/// text (fail) or without (failx) and exits with status.
[[noreturn]] void fail(job &j, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void failx(job &j, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/// The same for a failure that may or may not be a job's (the record of a
/// directory has none): through the failure path of made when not null.
[[noreturn]] void fail_made(job *made, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void failx_made(job *made, int status, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

/// What the job wrote is no longer at its name (another user put something
/// else there): the name is disowned, never removed, and the run ends with
/// status 71 and EFTYPE for name.
[[noreturn]] void refuse_swapped(job &j, const char *name);

/// Holds the ending signals off (the mask before into saved, which puts
/// them back) from a record's room in the log to its write: a signal then
/// ends the run once the entry and its record are both in place, and
/// leaves no room reserved.
void hold_ending_signals(sigset_t *saved);

/// The digest's one rule: it is of what is installed. A pass over contents
/// that are what will be installed (a copy that is not stripped after, a
/// comparison that keeps the file it read) fills it on the way: pass gets
/// the digest, started afresh (null where none is asked), and returns true
/// when it read them whole, which makes the digest complete. Returns what
/// pass returned.
template <class Pass>
bool digest_on_the_way(job &j, Pass pass)
{
	digest_state *digest = nullptr;
	if (j.s.stage.digest != digest_kind::none) {
		digest_begin(&j.digest, j.s.stage.digest);
		digest = &j.digest;
	}
	bool whole = pass(digest);
	j.digest_done = whole && digest != nullptr;
	return whole;
}

/// For the record: where no pass completed the digest, the installed file
/// is read, through the working descriptor (a hard link's: the source's,
/// which it is); the digest is ended into digest_hex. Nothing where none is
/// asked.
void finish_digest(job &j);

/// The failure that a copy reported, told and ended by the failure path.
[[noreturn]] void copy_failed(job &j, const copy_report &r);
/// The same for a copy from one file of the job's to another (the strip
/// step's private place).
[[noreturn]] void copy_between_failed(job &j, const copy_report &r, const char *from, const char *to);

/// The strip step (strip.cc): runs the strip program on the written file,
/// by its path where only root and this user can change that path, else on
/// a copy in a private directory (j.stripped) whose result is brought to
/// the written name. The result is opened without following a link and
/// refused unless a regular file of one link, owned by this user.
void strip_file(job &j);

/// true when name in dir, followed as the kernel follows it, reaches the
/// file of status reached through symbolic links that all belong to root
/// or the installing user (strip.cc, beside the strip program's walk).
bool link_leads_by_trusted_links(int dir, const char *name, const file_status &reached);

/// Compares the stripped temporary with the old target; equal and of one
/// link: the old target is kept (keep_old_target), and the outcome says
/// so; of more links: the temporary gets the old target's times and goes
/// on to replace it. The outcome is never skip.
outcome compare_stripped(job &j);

/// The old target, open on fd (sb its status, when taken: else it is
/// taken when needed), is kept as the entry: it becomes the working
/// descriptor, on the kept route; a temporary made for the new file is
/// removed.
void keep_old_target(job &j, owned_fd &&fd, const file_status *sb);

/// The replacement (replace.cc). Safe route: puts the finished temporary
/// in the old target's place, after the backup when asked. The temporary
/// must still be the file written.
void replace_target(job &j);

/// Direct route: moves the old target to its backup name. Exits 71 on failure.
void backup_target(job &j);

/// The immutable and append-only flags, cleared before a file is removed,
/// renamed, re-owned or re-moded.
inline constexpr unsigned long NO_CHANGE_FLAGS = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

/// Clears the immutable and append-only flags of the file at name in dir
/// itself (a symbolic link is never followed); the result is not examined.
void clear_no_change_flags(int dir, const char *name, unsigned long flags);

/// Prints the -v line "install: FROM -> TO" on standard output.
void print_verbose(const install_settings &s, const char *from, const char *to);

/// The links (links.cc): makes the hard link to the open source under the
/// temporary name; false with errno when the file system refuses it.
bool make_hard_link(job &j);

/// The contents of the symbolic link in j.contents, and the refusal of a
/// link that would lead to the old target itself, as read from the target.
void prepare_symbolic_link(job &j);

/// Makes the symbolic link under the temporary name, which becomes the
/// working descriptor, and gives it the owner and group asked for.
void make_symbolic_link(job &j);

/// true under -C when the old target is a symbolic link that already holds
/// the contents.
bool link_holds_contents(const job &j);
