// The log of -L: paths made absolute, normal and relative to -D's
// directory, owner and group names from the database in use, and one
// record a line, appended whole under the lock of the log's writers.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sysexits.h>
#include <unistd.h>

#include "contents.h"
#include "diagnostics.h"
#include "errno_keeper.h"
#include "fileflags.h"
#include "held.h"
#include "job.h"
#include "metalog.h"
#include "mtree.h"
#include "regular_file.h"
#include "same_file.h"
#include "split_path.h"
#include "stage_paths.h"

namespace {

// The name of id in the database in use (the image's files under -N), or
// "" when it has none or one too long to be logged whole.
const char *name_of(const staging &st, const run_held &run, db_file kind, uint32_t id)
{
	name_cache &cache = run.names[kind == db_file::group ? 1 : 0];
	for (int i = 0; i < cache.used; i++)
		if (cache.slots[i].id == id)
			return cache.slots[i].name;
	int slot;
	if (cache.used < name_cache::CACHED_NAMES) {
		slot = cache.used++;
	} else {
		slot = cache.next;
		cache.next = (slot + 1) % name_cache::CACHED_NAMES;
	}
	name_cache::cached_name &c = cache.slots[slot];
	c.id = id;
	c.name[0] = '\0';
	if (st.dbdir != nullptr) {
		if (db_find_id(kind == db_file::group ? run.group_fd : run.passwd_fd, kind, id, c.name) == db_result::failed)
			err(EX_OSERR, "%s/%s", st.dbdir, kind == db_file::group ? "group" : "passwd");
	} else if (kind == db_file::group) {
		struct group *gr = getgrgid(id);
		if (gr != nullptr && strlen(gr->gr_name) < sizeof c.name)
			snprintf(c.name, sizeof c.name, "%s", gr->gr_name);
	} else {
		struct passwd *pw = getpwuid(id);
		if (pw != nullptr && strlen(pw->pw_name) < sizeof c.name)
			snprintf(c.name, sizeof c.name, "%s", pw->pw_name);
	}
	return c.name;
}

// Owner and group of the record: those of -o and -g, else the file's.
void set_owner(const install_settings &s, const run_held &run, log_record &r, uint32_t file_uid, uint32_t file_gid)
{
	const staging &st = s.stage;
	r.uid = s.uid != ID_NOT_GIVEN ? s.uid : file_uid;
	if (st.uname[0] != '\0')
		r.uname = st.uname;
	else
		r.uname = s.uid != ID_NOT_GIVEN ? "" : name_of(st, run, db_file::passwd, r.uid);
	r.gid = s.gid != ID_NOT_GIVEN ? s.gid : file_gid;
	if (st.gname[0] != '\0')
		r.gname = st.gname;
	else
		r.gname = s.gid != ID_NOT_GIVEN ? "" : name_of(st, run, db_file::group, r.gid);
	r.with_ids = st.dbdir != nullptr;
}

// The owner and group of a file as they are: its ids, with their names.
void set_file_owner(const staging &st, const run_held &run, log_record &r, const file_status &sb)
{
	r.uid = sb.st_uid;
	r.gid = sb.st_gid;
	r.uname = name_of(st, run, db_file::passwd, sb.st_uid);
	r.gname = name_of(st, run, db_file::group, sb.st_gid);
	r.with_ids = st.dbdir != nullptr;
}

// How long a run waits for the lock of the log's writers: a writer holds it
// for one record, and one that holds it longer is stopped or stuck.
constexpr int LOCK_WAIT_SECONDS = 5;
constexpr char LOCK_SUFFIX[] = ".lock";

// The timer's signal only cuts the wait for the lock short.
extern "C" void lock_wait_over(int) {}

long milliseconds_left(const timespec &deadline)
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

// Takes the exclusive lock of fd, waiting at most LOCK_WAIT_SECONDS; false
// with errno (EWOULDBLOCK: another held it all that time). The wait is one
// blocking flock, which a timer's SIGALRM interrupts, so that the lock is
// taken the moment the holder lets it go.
bool lock_within_bound(int fd)
{
	if (flock(fd, LOCK_EX | LOCK_NB) == 0)
		return true;
	if (errno != EWOULDBLOCK)
		return false;
	struct sigaction sa {}, old_sa;
	sa.sa_handler = lock_wait_over; // without SA_RESTART: the wait ends
	sigemptyset(&sa.sa_mask);
	sigaction(SIGALRM, &sa, &old_sa);
	sigset_t alarm_only, old_mask;
	sigemptyset(&alarm_only);
	sigaddset(&alarm_only, SIGALRM);
	sigprocmask(SIG_UNBLOCK, &alarm_only, &old_mask);
	timespec deadline;
	clock_gettime(CLOCK_MONOTONIC, &deadline);
	deadline.tv_sec += LOCK_WAIT_SECONDS;
	bool held = false;
	int code = EWOULDBLOCK;
	for (long left; (left = milliseconds_left(deadline)) > 0;) {
		itimerval t{{0, 0}, {left / 1000, (left % 1000) * 1000}};
		setitimer(ITIMER_REAL, &t, nullptr);
		if (flock(fd, LOCK_EX) == 0) {
			held = true;
			break;
		}
		if (errno != EINTR) {
			code = errno;
			break;
		}
	}
	itimerval off{};
	setitimer(ITIMER_REAL, &off, nullptr);
	sigprocmask(SIG_SETMASK, &old_mask, nullptr);
	sigaction(SIGALRM, &old_sa, nullptr);
	errno = held ? 0 : code;
	return held;
}

void unlock(int fd)
{
	errno_keeper keep;
	(void)flock(fd, LOCK_UN);
}

// The lock file's permissions: reading and writing for those who may write
// the log (its owner, and its group or all others where the log lets them
// write), so that a reader of the log cannot open it at all.
mode_t lock_mode(const struct stat &log)
{
	return 0600 | ((log.st_mode & S_IWGRP) != 0 ? 0060 : 0) | ((log.st_mode & S_IWOTH) != 0 ? 0006 : 0);
}

// Whether the lock file is one that nobody but the log's writers can open
// or give to others: a regular file of one link, owned by the log's owner
// or root (or, for a log its group may write, of that group), with no
// permission beyond lock_mode's.
bool lock_fits(const struct stat &lock, const struct stat &log)
{
	bool group_log = (log.st_mode & S_IWGRP) != 0 && lock.st_gid == log.st_gid;
	bool owner = lock.st_uid == log.st_uid || lock.st_uid == 0 || group_log;
	bool group = (lock.st_mode & 0070) == 0 || lock.st_gid == log.st_gid;
	return S_ISREG(lock.st_mode) && lock.st_nlink == 1 && owner && group &&
	       (lock.st_mode & 07777 & ~lock_mode(log)) == 0;
}

// A lock file made by this run, or an empty one of the log's owner or root
// whose owner, group or permissions are no longer the log's (the log was
// given to another owner or group, or its mode changed, since): set to
// them through its descriptor, where this user may.
void adjust_lock(int fd, struct stat &lock, const struct stat &log, bool created)
{
	uid_t me = geteuid();
	// A second link may be another user's plant of some file of root's,
	// and so may a file with contents, which no lock file has: one that a
	// user who can write the directory moved in from beside it.
	bool trusted = created || (lock.st_size == 0 && (lock.st_uid == log.st_uid || lock.st_uid == 0));
	if (!S_ISREG(lock.st_mode) || lock.st_nlink != 1 || !trusted || (me != 0 && me != lock.st_uid))
		return;
	bool give = me == 0 && lock.st_uid != log.st_uid && (created || lock.st_uid == 0);
	if (give || lock.st_gid != log.st_gid)
		(void)fchown(fd, give ? log.st_uid : static_cast<uid_t>(-1), log.st_gid);
	if ((lock.st_mode & 07777) != lock_mode(log))
		(void)fchmod(fd, lock_mode(log));
	(void)fstat(fd, &lock);
}

// Opens the lock file beside the log, in the directory that holds the log
// (checked to be so), making it when missing.
int open_lock(const staging &st, const struct stat &log)
{
	path_buffer lock_path, dir_path;
	int n = snprintf(lock_path, sizeof lock_path, "%s%s", st.log_name, LOCK_SUFFIX);
	if (n < 0 || static_cast<size_t>(n) >= sizeof lock_path || !directory_of(st.log_name, dir_path))
		errc(EX_OSERR, ENAMETOOLONG, "%s%s", st.log_name, LOCK_SUFFIX);
	int dir = open(dir_path, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir < 0)
		err(EX_OSERR, "%s", dir_path);
	path_split log_sp = split_path(st.log_name);
	if (!name_leads_to(dir, log_sp.name.data(), log))
		errx(EX_OSERR, "%s: moved or replaced while it was opened", st.log_name);
	const char *leaf = split_path(lock_path).name.data();
	bool created;
	int fd = open_regular_at(dir, leaf, O_RDWR, 0600, &created);
	struct stat lock;
	if (fd < 0 || fstat(fd, &lock) < 0)
		err(EX_OSERR, "%s", lock_path);
	adjust_lock(fd, lock, log, created);
	if (!lock_fits(lock, log)) {
		// Made here, and still at its name: not left behind.
		if (created && name_leads_to(dir, leaf, lock))
			(void)unlinkat(dir, leaf, 0);
		errx(EX_OSERR, "%s: the lock of the log %s may be opened by others than the log's writers", lock_path,
		     st.log_name);
	}
	// dir stays open to the exit: closed, it would leave a free number
	// below the descriptors of each entry, which could then no longer be
	// closed together.
	return fd;
}

// Where the lock could not be had: the message, through the job's failure
// path when there is a job.
[[noreturn]] void refuse_record(job *j, const staging &st, bool timed_out)
{
	if (timed_out)
		failx_made(j, EX_OSERR, "%s: another run has held the log's lock (%s%s) for %d seconds", st.log_name,
			   st.log_name, LOCK_SUFFIX, LOCK_WAIT_SECONDS);
	fail_made(j, EX_OSERR, "%s", st.log_name);
}

bool read_fully(int fd, char *buf, size_t size, off_t at)
{
	while (size > 0) {
		ssize_t n = pread(fd, buf, size, at);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return false;
		}
		buf += n, size -= static_cast<size_t>(n), at += n;
	}
	return true;
}

// A log that ends inside a record (a run killed while it wrote, a crash)
// loses what follows its last newline, or all of it where it has none:
// never a newline that would make a record of the cut part. A tail as long
// as a whole record is no cut one: the file is no log (EFTYPE), and stays
// whole. end is the log's size, then what it keeps. false with errno.
bool remove_cut_tail(const staging &st, const run_held &run, off_t *end)
{
	char buf[IO_CHUNK_SIZE];
	if (*end == 0)
		return true;
	if (!read_fully(run.log_fd, buf, 1, *end - 1))
		return false;
	if (buf[0] == '\n')
		return true;
	constexpr off_t longest = static_cast<off_t>(MTREE_RECORD_MAX);
	off_t floor = *end > longest ? *end - longest : 0;
	off_t keep = -1;
	for (off_t at = *end - 1; at > floor;) {
		size_t n = at - floor < static_cast<off_t>(sizeof buf) ? static_cast<size_t>(at - floor) : sizeof buf;
		at -= static_cast<off_t>(n);
		if (!read_fully(run.log_fd, buf, n, at))
			return false;
		const void *nl = memrchr(buf, '\n', n);
		if (nl != nullptr) {
			keep = at + (static_cast<const char *>(nl) - buf) + 1;
			break;
		}
	}
	if (keep < 0 && floor > 0) {
		errno = EFTYPE;
		return false;
	}
	keep = keep < 0 ? 0 : keep;
	if (ftruncate(run.log_fd, keep) < 0)
		return false;
	warnx("%s: %jd bytes of a record cut short removed from its end", st.log_name,
	      static_cast<intmax_t>(*end - keep));
	*end = keep;
	return true;
}

// Under the lock: the log's end without a cut tail, and room for size bytes
// there, within the file-size limit and reserved on the file system where
// it reserves (where not, as on ramfs, a write cut short is taken back).
// false with errno.
bool make_room(const staging &st, const run_held &run, size_t size, off_t *at)
{
	struct stat sb;
	if (fstat(run.log_fd, &sb) < 0)
		return false;
	off_t end = sb.st_size;
	if (!remove_cut_tail(st, run, &end))
		return false;
	struct rlimit limit;
	if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
	    static_cast<uintmax_t>(end) + size > limit.rlim_cur) {
		errno = EFBIG;
		return false;
	}
	// A record that ends inside the block that holds the log's last byte
	// needs no new space (most records do, and the reservation costs about
	// as much as the write).
	off_t block = sb.st_blksize > 0 ? sb.st_blksize : 4096;
	off_t block_end = (end + block - 1) / block * block;
	if (end % block != 0 && end + static_cast<off_t>(size) <= block_end && sb.st_blocks * 512 >= block_end) {
		*at = end;
		return true;
	}
	int r;
	while ((r = fallocate(run.log_fd, FALLOC_FL_KEEP_SIZE, end, static_cast<off_t>(size))) < 0 && errno == EINTR)
		;
	if (r < 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
		// What a failed reservation may have allocated goes too.
		errno_keeper keep;
		(void)ftruncate(run.log_fd, end);
		return false;
	}
	*at = end;
	return true;
}

// Takes the lock and the record's room; the failures end the run.
void hold_room(job *j, const staging &st, const run_held &run, pending_record &r)
{
	if (!lock_within_bound(run.log_lock_fd))
		refuse_record(j, st, errno == EWOULDBLOCK);
	hold_ending_signals(&r.signals_before);
	if (!make_room(st, run, r.size, &r.at)) {
		unlock(run.log_lock_fd);
		refuse_record(j, st, false);
	}
}

// Formats the record into r. The checks made before anything was installed
// keep every record within MTREE_RECORD_MAX: one beyond it ends the run.
void format_into(pending_record &r, const log_record &rec)
{
	ptrdiff_t n = format_record(rec, r.line);
	if (n < 0)
		errc(EX_OSERR, ENAMETOOLONG, "%.*s", static_cast<int>(rec.path.size()), rec.path.data());
	r.size = static_cast<size_t>(n);
}

[[noreturn]] void refuse_append_only(const staging &st)
{
	errx(EX_OSERR, "%s: append-only: a record cut short could not be taken back", st.log_name);
}

} // namespace

void take_log(const staging &st, run_held &run)
{
	struct stat log;
	file_status sb;
	if (fstat(run.log_fd, &log) < 0 || file_fstat(run.log_fd, &sb) < 0)
		err(EX_OSERR, "%s", st.log_name);
	// The attribute tells it before the lock file is made for a log that
	// is refused all the same.
	if ((sb.st_flags & (SF_APPEND | UF_APPEND)) != 0)
		refuse_append_only(st);
	run.log_lock_fd = open_lock(st, log);
	if (!lock_within_bound(run.log_lock_fd))
		refuse_record(nullptr, st, errno == EWOULDBLOCK);
	// A truncation to its own size: what a record cut short would need.
	if (file_fstat(run.log_fd, &sb) < 0)
		err(EX_OSERR, "%s", st.log_name);
	if (ftruncate(run.log_fd, sb.st_size) < 0) {
		if ((sb.st_flags & (SF_APPEND | UF_APPEND)) != 0)
			refuse_append_only(st);
		err(EX_OSERR, "%s: a record cut short could not be taken back", st.log_name);
	}
	unlock(run.log_lock_fd);
}

void refuse_unreadable_log(const char *name)
{
	errno_keeper keep;
	bool created;
	int fd = open_regular_at(AT_FDCWD, name, O_WRONLY | O_APPEND, 0644, &created);
	if (fd < 0)
		return;
	errx(EX_OSERR, "%s: may be written but not read: a record cut short could not be found", name);
}

void append_log_record(const staging &st, const run_held &run, pending_record &r, job *made)
{
	if (r.size == 0)
		return;
	// From here the room is the write's to use or take back.
	if (made != nullptr)
		made->log_room_at = -1;
	iovec line{r.line, r.size};
	ssize_t w;
	while ((w = writev(run.log_fd, &line, 1)) < 0 && errno == EINTR)
		;
	if (w >= 0 && static_cast<size_t>(w) == r.size) {
		unlock(run.log_lock_fd);
		sigprocmask(SIG_SETMASK, &r.signals_before, nullptr);
		return;
	}
	int code = w < 0 ? errno : EIO;
	// Taken back, with whatever was reserved past it.
	(void)ftruncate(run.log_fd, r.at);
	unlock(run.log_lock_fd);
	errno = code;
	fail_made(made, EX_OSERR, "%s", st.log_name);
}

namespace {

// The source's own record in the log, when it has one, as the record of
// the hard link at path: the archiver then stores both names with the
// attributes logged for the source. false where the log has none.
bool source_record(job &j, std::string_view path, pending_record &out)
{
	char buf[PATH_MAX], words[MTREE_RECORD_MAX];
	std::string_view source_path;
	if (!entry_in_stage(j.s.stage, j.held, j.source, -1, true, buf, &source_path, &j))
		return false;
	ptrdiff_t n = find_record_words(j.held.log_fd, source_path, words);
	if (n <= 0 || !std::string_view(words, static_cast<size_t>(n)).starts_with(" type=file "))
		return false;
	n = format_record_words(path, std::string_view(words, static_cast<size_t>(n)), out.line);
	if (n < 0) {
		errno = ENAMETOOLONG;
		fail(j, EX_OSERR, "%s", j.target);
	}
	out.size = static_cast<size_t>(n);
	return true;
}

// What a job's record tells of.
enum class logged : uint8_t {
	file,          ///< the file installed or kept
	hard_link,     ///< a hard link to the source
	symbolic_link, ///< a symbolic link, holding its contents
};

// The words of the job's record but its path: a file's owner and mode
// those asked for, a hard link's those of the source, which it is; the
// digest of a file when asked.
void form_record(job &j, logged what, log_record &r)
{
	const install_settings &s = j.s;
	const staging &st = s.stage;
	r.type = what == logged::symbolic_link ? entry_type::link : entry_type::file;
	switch (what) {
	case logged::file:
		set_owner(s, j.held, r, j.entry_sb->st_uid, j.entry_sb->st_gid);
		r.mode = s.mode;
		r.size = j.entry_sb->st_size;
		break;
	case logged::hard_link:
		set_file_owner(st, j.held, r, j.from);
		r.mode = j.from.st_mode & 07777;
		r.size = j.from.st_size;
		break;
	case logged::symbolic_link:
		set_owner(s, j.held, r, j.entry_sb->st_uid, j.entry_sb->st_gid);
		r.link = j.contents;
		break;
	}
	// The flags that -f gave a file made, the tags, the digest of what a
	// file or hard link holds.
	if (what == logged::file && s.set_flags)
		r.flags = std::string_view(j.held.log_flags, j.held.log_flags_size);
	r.tags = st.tags != nullptr ? st.tags : "";
	if (what != logged::symbolic_link && st.digest != digest_kind::none) {
		// A file's was finished before its path was asked for.
		if (what == logged::hard_link)
			finish_digest(j);
		r.digest_keyword = j.held.log_digest_keyword;
		r.digest = j.digest_hex;
	}
}

} // namespace

void prepare_log_record(job &j, pending_record &out)
{
	if (!j.held.logging())
		return;
	char buf[PATH_MAX];
	log_record r{};
	// A file's digest is finished first: where its read fails and so does
	// the path, the failed read is what the run tells.
	bool file = j.kind == entry_kind::copy || j.kind == entry_kind::empty;
	if (file)
		finish_digest(j);
	if (!entry_in_stage(j.s.stage, j.held, j.target, j.dir, true, buf, &r.path, &j))
		return;
	logged what = file ? logged::file : made_symbolic(j) ? logged::symbolic_link : logged::hard_link;
	if (what != logged::hard_link || !source_record(j, r.path, out)) {
		form_record(j, what, r);
		format_into(out, r);
	}
	hold_room(&j, j.s.stage, j.held, out);
	j.log_room_at = out.at;
}

void log_directory(const install_settings &s, const run_held &run, const char *path, int fd, const file_status &sb,
		   bool operand)
{
	char buf[PATH_MAX];
	log_record r{};
	if (!entry_in_stage(s.stage, run, path, fd, false, buf, &r.path))
		return;
	r.type = entry_type::dir;
	if (operand) {
		set_owner(s, run, r, sb.st_uid, sb.st_gid);
		r.mode = s.mode;
	} else {
		set_file_owner(s.stage, run, r, sb);
		r.mode = sb.st_mode & 07777;
	}
	r.tags = s.stage.tags != nullptr ? s.stage.tags : "";
	pending_record record;
	format_into(record, r);
	hold_room(nullptr, s.stage, run, record);
	append_log_record(s.stage, run, record, nullptr);
}

void open_log(const install_settings &s, run_held &held)
{
	const staging &st = s.stage;
	if (st.log_name == nullptr)
		return;
	if (s.set_flags) {
		ptrdiff_t n = flags_to_names(s.file_flags, held.log_flags);
		held.log_flags_size = n > 0 ? static_cast<size_t>(n) : 0;
	}
	if (st.digest != digest_kind::none)
		held.log_digest_keyword = digest_keyword(st.digest);
	bool created;
	int fd = open_regular_at(AT_FDCWD, st.log_name, O_RDWR | O_APPEND, 0644, &created);
	if (fd < 0 && errno == EACCES)
		refuse_unreadable_log(st.log_name);
	if (fd < 0) {
		// A name ending in '/' fails so too, whatever is there: only a
		// directory is called one.
		if (errno == EISDIR) {
			struct stat sb;
			if (stat(st.log_name, &sb) < 0)
				err(EX_OSERR, "%s", st.log_name);
			errx(EX_OSERR, "%s: a directory, not a log file", st.log_name);
		}
		// Made with O_NOFOLLOW: only a missing directory on the way (or
		// an empty name) is left to fail so.
		if (errno == ENOENT && *st.log_name != '\0') {
			std::string_view dir = split_path(st.log_name).dir();
			errx(EX_OSERR, "%s: the log's directory %.*s does not exist", st.log_name,
			     static_cast<int>(dir.size()), dir.data());
		}
		err(EX_OSERR, "%s", st.log_name);
	}
	held.log_fd = fd;
	take_log(st, held);
}
