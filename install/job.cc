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
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "errno_keeper.h"
#include "job.h"
#include "mktemp.h"
#include "split_path.h"

namespace {

constexpr char TEMPLATE[] = "INS@XXXX";

// The signals that end a run from outside, and what a run of this process
// has to remove when one comes: its temporary names, each registered by
// the temporary that holds it. Only the signal handler reads these, and
// only in the process that registered them.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int SLOTS = 2; // the temporary file or link, and a backup's link
// Each name is taken in the directory held open beside it.
struct registered {
	const char *volatile name;
	volatile int dir;
};
registered temporaries[SLOTS];
volatile pid_t registered_by;

// Registers name (in dir) in a free slot, or clears the slot that holds it.
void register_name(int dir, const char *name, bool on)
{
	for (auto &slot : temporaries) {
		if (on ? slot.name == nullptr : slot.name == name) {
			slot.dir = dir;
			slot.name = on ? name : nullptr;
			return;
		}
	}
}

extern "C" void remove_temporaries(int sig)
{
	if (getpid() == registered_by) {
		for (const registered &slot : temporaries)
			if (slot.name != nullptr)
				(void)unlinkat(slot.dir, slot.name, 0);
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

// The temporary name, or the file that the direct route made at the
// target; nothing that the job does not own.
void remove_made(job &j)
{
	errno_keeper keep;
	if (j.temp.held())
		j.temp.remove();
	else if (j.target_made)
		(void)unlinkat(j.dir, j.name, 0);
	j.target_made = false;
}

} // namespace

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

void fail(job &j, int status, const char *fmt, ...)
{
	int code = errno;
	remove_made(j);
	va_list ap;
	va_start(ap, fmt);
	verrc(status, code, fmt, ap);
}

void failx(job &j, int status, const char *fmt, ...)
{
	remove_made(j);
	va_list ap;
	va_start(ap, fmt);
	verrx(status, fmt, ap);
}

void refuse_swapped(job &j, const char *name)
{
	if (j.temp.held())
		j.temp.disown();
	j.target_made = false;
	errc(EX_OSERR, EFTYPE, "%s", name);
}

digest_state *start_digest(job &j)
{
	if (j.s.stage.digest == digest_kind::none)
		return nullptr;
	digest_begin(&j.digest, j.s.stage.digest);
	return &j.digest;
}

void copy_failed(job &j, const copy_report &r)
{
	const char *to = j.written();
	errno = r.error;
	switch (r.failure) {
	case copy_report::READ:
		fail(j, EX_OSERR, "%s", j.source);
	case copy_report::SEEK_SOURCE:
		fail(j, EX_OSERR, "lseek: %s", j.source);
	case copy_report::SHORT_WRITE:
		failx(j, EX_OSERR, "short write to %s: %jd bytes written, %jd bytes asked to write", to,
		      static_cast<intmax_t>(r.written), static_cast<intmax_t>(r.asked));
	case copy_report::NONE:
	case copy_report::WRITE:
		break;
	}
	fail(j, EX_OSERR, "%s", to);
}
