// What a job owns and its failure path: the temporary name, registered
// with the handler of the ending signals while it is the job's, and the
// failure path that removes what the job made and still owns, then tells
// the failure and ends the run.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdarg>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>
#include <utility>

#include "contents.h"
#include "diagnostics.h"
#include "errno_keeper.h"
#include "job.h"
#include "mktemp.h"
#include "same_file.h"
#include "split_path.h"

namespace {

constexpr char TEMPLATE[] = "INS@XXXX";

// The signals that end a run from outside, and what a run of this process
// has to remove when one comes: its temporary names, each registered by
// the temporary that holds it. Only the signal handler reads these, and
// only in the process that registered them.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
// The temporary file or link, a backup's link, and the strip program's
// private directory with its file and the copy of its result.
constexpr int SLOTS = 5;
// Each name is taken in the directory held open beside it; a directory is
// removed after the files.
struct registered {
	const char *volatile name;
	volatile int dir;
	volatile int how; ///< 0, or AT_REMOVEDIR
};
registered temporaries[SLOTS];
volatile pid_t registered_by;

// Registers name (in dir) in a free slot, or clears the slot that holds it.
void register_name(int dir, const char *name, bool on, int how = 0)
{
	for (auto &slot : temporaries) {
		if (on ? slot.name == nullptr : slot.name == name) {
			slot.dir = dir;
			slot.how = how;
			slot.name = on ? name : nullptr;
			return;
		}
	}
}

// Removes the directory name in parent with what is in it: files and empty
// directories, which is all that the strip program leaves in its private
// directory. Only root and the installing user can write there. Safe in a
// signal handler: no allocation.
void remove_directory(int parent, const char *name)
{
	int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (fd >= 0) {
		// Removing while reading may hide entries from the reading: read
		// again until a pass removes nothing.
		alignas(struct dirent64) char buf[4096];
		for (bool removed = true; removed;) {
			removed = false;
			ssize_t n;
			(void)lseek(fd, 0, SEEK_SET);
			while ((n = getdents64(fd, buf, sizeof buf)) > 0) {
				for (ssize_t at = 0; at < n;) {
					const auto *d = reinterpret_cast<const struct dirent64 *>(buf + at);
					at += d->d_reclen;
					const char *e = d->d_name;
					if (strcmp(e, ".") == 0 || strcmp(e, "..") == 0)
						continue;
					if (unlinkat(fd, e, 0) == 0 || (errno == EISDIR && unlinkat(fd, e, AT_REMOVEDIR) == 0))
						removed = true;
				}
			}
		}
		close(fd);
	}
	(void)unlinkat(parent, name, AT_REMOVEDIR);
}

extern "C" void remove_temporaries(int sig)
{
	if (getpid() == registered_by) {
		for (const registered &slot : temporaries)
			if (slot.name != nullptr && slot.how == 0)
				(void)unlinkat(slot.dir, slot.name, 0);
		for (const registered &slot : temporaries)
			if (slot.name != nullptr && slot.how == AT_REMOVEDIR)
				remove_directory(slot.dir, slot.name);
	}
	// SA_RESETHAND and SA_NODEFER: the signal now ends the process.
	raise(sig);
}

// Sets the handlers once, on the first temporary of the run; a signal that
// the caller ignores stays ignored.
void catch_ending_signals()
{
	if (registered_by != 0)
		return;
	registered_by = getpid();
	struct sigaction sa {};
	sa.sa_handler = remove_temporaries;
	sa.sa_flags = SA_RESETHAND | SA_NODEFER;
	sigfillset(&sa.sa_mask);
	for (int sig : ENDING_SIGNALS) {
		struct sigaction old;
		if (sigaction(sig, &sa, &old) == 0 && old.sa_handler == SIG_IGN)
			(void)sigaction(sig, &old, nullptr);
	}
}

// Blocks the ending signals while a temporary name is made and registered,
// so that none is left between the two.
class ending_signals_blocked {
public:
	ending_signals_blocked()
	{
		sigset_t set;
		sigemptyset(&set);
		for (int sig : ENDING_SIGNALS)
			sigaddset(&set, sig);
		sigprocmask(SIG_BLOCK, &set, &saved_);
	}
	~ending_signals_blocked()
	{
		errno_keeper keep;
		sigprocmask(SIG_SETMASK, &saved_, nullptr);
	}
	ending_signals_blocked(const ending_signals_blocked &) = delete;
	ending_signals_blocked &operator=(const ending_signals_blocked &) = delete;

private:
	sigset_t saved_;
};

// The name "INS@XXXX" beside target in buf. A template that does not fit
// whole is cut short and keeps fewer random characters.
void temporary_name(const char *target, path_buffer &buf)
{
	constexpr size_t last = sizeof buf - 1;
	std::string_view head = split_path(target).head;
	size_t at = head.size() < last ? head.size() : last;
	memcpy(buf, head.data(), at);
	strncpy(buf + at, TEMPLATE, last - at);
	buf[last] = '\0';
}

// Whether the target's name in the directory held still leads to the entry
// that the job made there (true where that cannot be told): another user
// who can write the directory may have put something of theirs there since.
bool target_still_made(const job &j)
{
	file_status sb;
	if (j.entry_sb)
		sb = *j.entry_sb;
	else if (!j.fd.valid() || file_fstat(j.fd.get(), &sb) < 0)
		return true;
	return name_leads_to(j.dir, j.name, sb);
}

// The room reserved past the log's end for the job's record, which will
// not be written now.
void give_back_log_room(job &j)
{
	if (j.log_room_at < 0)
		return;
	errno_keeper keep;
	(void)ftruncate(j.held.log_fd, j.log_room_at);
	j.log_room_at = -1;
}

} // namespace

void remove_made(job &j)
{
	errno_keeper keep;
	give_back_log_room(j);
	j.stripped.remove();
	if (j.temp.held())
		j.temp.remove();
	else if (j.target_made && target_still_made(j))
		(void)unlinkat(j.dir, j.name, 0);
	j.target_made = false;
}



void temporary::start(int dir, const char *target)
{
	catch_ending_signals();
	temporary_name(target, name_);
	dir_ = dir;
	// The template's characters, also those cut short, follow the head.
	size_t head = split_path(target).head.size();
	leaf_at_ = dir == AT_FDCWD || head >= sizeof name_ - 1 ? 0 : head;
}

int temporary::create_file(int dir, const char *target)
{
	start(dir, target);
	ending_signals_blocked blocked;
	int fd = mkstemp_short_at(dir_, name_ + leaf_at_);
	if (fd >= 0) {
		register_name(dir_, leaf(), true);
		held_ = true;
	}
	return fd;
}

int temporary::create_entry(int dir, const char *target, maker make, const void *context)
{
	start(dir, target);
	ending_signals_blocked blocked;
	int r = make(dir_, name_ + leaf_at_, context);
	if (r == 0) {
		register_name(dir_, leaf(), true);
		held_ = true;
	}
	return r;
}

int rename_keeping(int dir, const char *from, const char *to, bool keep)
{
	int r = keep ? renameat2(dir, from, dir, to, RENAME_NOREPLACE) : -1;
	if (!keep || (r < 0 && errno == EINVAL))
		r = renameat(dir, from, dir, to);
	return r;
}

int temporary::rename_over(const char *to, bool keep)
{
	ending_signals_blocked blocked;
	int r = rename_keeping(dir_, leaf(), to, keep);
	if (r == 0)
		release();
	return r;
}

void temporary::remove()
{
	if (!held_)
		return;
	errno_keeper keep;
	ending_signals_blocked blocked;
	(void)unlinkat(dir_, leaf(), 0);
	release();
}

void temporary::release()
{
	register_name(dir_, leaf(), false);
	held_ = false;
}

int strip_place::create(int base_fd, const char *base_path, const char *file)
{
	catch_ending_signals();
	int n = snprintf(path_, sizeof path_, "%s%sINS@XXXXXX/%s", base_path,
			 base_path[0] != '\0' && base_path[strlen(base_path) - 1] == '/' ? "" : "/", file);
	if (n < 0 || static_cast<size_t>(n) >= sizeof path_) {
		close(base_fd);
		errno = ENAMETOOLONG;
		return -1;
	}
	leaf_at_ = static_cast<size_t>(n) - strlen(file);
	size_t dir_at = leaf_at_ - 1 - (sizeof "INS@XXXXXX" - 1);
	memcpy(dir_name_, "INS@XXXXXX", sizeof "INS@XXXXXX");
	ending_signals_blocked blocked;
	if (mkdtemp_short_at(base_fd, dir_name_, 0700) < 0) {
		close(base_fd);
		return -1;
	}
	memcpy(path_ + dir_at, dir_name_, sizeof "INS@XXXXXX" - 1);
	base_ = base_fd;
	register_name(base_, dir_name_, true, AT_REMOVEDIR);
	held_ = true;
	dir_ = openat(base_fd, dir_name_, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (dir_ < 0)
		return -1;
	int fd = openat(dir_, leaf(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
	if (fd >= 0)
		register_name(dir_, leaf(), true);
	return fd;
}

void strip_place::remove()
{
	if (!held_)
		return;
	errno_keeper keep;
	ending_signals_blocked blocked;
	if (dir_ >= 0) {
		register_name(dir_, leaf(), false);
		close(dir_);
		dir_ = -1;
	}
	remove_directory(base_, dir_name_);
	register_name(base_, dir_name_, false);
	close(base_);
	base_ = -1;
	held_ = false;
}

namespace {

// Removes what made (when not null) made and still owns, then tells the
// message, with the text of code when not null, and exits with status.
[[noreturn]] __attribute__((format(printf, 4, 0))) void end_job(job *made, int status, const int *code, const char *fmt,
								    va_list ap)
{
	if (made != nullptr)
		remove_made(*made);
	if (code != nullptr)
		verrc(status, *code, fmt, ap);
	verrx(status, fmt, ap);
}

} // namespace

void fail(job &j, int status, const char *fmt, ...)
{
	int code = errno;
	va_list ap;
	va_start(ap, fmt);
	end_job(&j, status, &code, fmt, ap);
}

void failx(job &j, int status, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	end_job(&j, status, nullptr, fmt, ap);
}

void fail_made(job *made, int status, const char *fmt, ...)
{
	int code = errno;
	va_list ap;
	va_start(ap, fmt);
	end_job(made, status, &code, fmt, ap);
}

void failx_made(job *made, int status, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	end_job(made, status, nullptr, fmt, ap);
}

void print_verbose(const install_settings &s, const char *from, const char *to)
{
	if (s.verbose)
		printf("install: %s -> %s\n", from, to);
}

void hold_ending_signals(sigset_t *saved)
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : ENDING_SIGNALS)
		sigaddset(&set, sig);
	sigprocmask(SIG_BLOCK, &set, saved);
}

void refuse_swapped(job &j, const char *name)
{
	give_back_log_room(j);
	j.stripped.remove();
	if (j.temp.held())
		j.temp.disown();
	j.target_made = false;
	errc(EX_OSERR, EFTYPE, "%s", name);
}

void keep_old_target(job &j, owned_fd &&fd, const file_status *sb)
{
	if (j.temp.held())
		j.temp.remove();
	j.way = route::kept;
	j.fd = std::move(fd);
	if (sb != nullptr)
		j.entry_sb = *sb;
	else
		j.entry_sb.reset();
}

void finish_digest(job &j)
{
	if (j.s.stage.digest == digest_kind::none)
		return;
	if (!j.digest_done) {
		// A hard link is the source itself; anything else is read
		// through the working descriptor.
		bool link = j.kind == entry_kind::hard_link;
		digest_begin(&j.digest, j.s.stage.digest);
		if (!digest_file(&j.digest, link ? j.from_fd.get() : j.fd.get()))
			fail(j, EX_OSERR, "%s", link ? j.source : j.written());
		j.digest_done = true;
	}
	digest_end(&j.digest, j.digest_hex);
}

void copy_failed(job &j, const copy_report &r)
{
	copy_between_failed(j, r, j.source, j.written());
}

void copy_between_failed(job &j, const copy_report &r, const char *from, const char *to)
{
	errno = r.error;
	switch (r.failure) {
	case copy_report::read:
		fail(j, EX_OSERR, "%s", from);
	case copy_report::seek_source:
		fail(j, EX_OSERR, "lseek: %s", from);
	case copy_report::short_write:
		failx(j, EX_OSERR, "short write to %s: %jd bytes written, %jd bytes asked to write", to,
		      static_cast<intmax_t>(r.written), static_cast<intmax_t>(r.asked));
	case copy_report::none:
	case copy_report::write:
		break;
	}
	fail(j, EX_OSERR, "%s", to);
}
