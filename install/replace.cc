// The safe route and the backup: a temporary file beside the target, renamed
// over it once complete, and the old target kept under its backup name.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "job.h"
#include "errno_keeper.h"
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
constexpr int SLOTS = 2; // the temporary file or link, and a backup's link
const char *volatile temporaries[SLOTS];
volatile pid_t registered_by;

// Registers name in a free slot, or clears the slot that holds it.
void register_name(const char *name, bool on)
{
	for (auto &slot : temporaries) {
		if (on ? slot == nullptr : slot == name) {
			slot = on ? name : nullptr;
			return;
		}
	}
}

extern "C" void remove_temporaries(int sig)
{
	if (getpid() == registered_by) {
		for (const char *name : temporaries)
			if (name != nullptr)
				(void)unlink(name);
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

// The backup name of target in buf; false when it does not fit.
bool backup_name(const job &j, path_buffer &buf)
{
	int n = snprintf(buf, sizeof buf, "%s%s", j.target, j.s.backup_suffix);
	return n >= 0 && static_cast<size_t>(n) < sizeof buf;
}

int make_link_to(char *name, const void *existing)
{
	return link_short(static_cast<const char *>(existing), name);
}

// Safe route with a backup: the old target gets its backup name through a
// hard link, renamed over the backup name, so that the target path keeps
// naming the whole old file until the temporary replaces it. false where
// the file system makes no hard links: then the two renames.
bool link_backup(job &j, const char *backup)
{
	temporary link;
	if (link.create_entry(j.target, make_link_to, j.target) < 0)
		return false;
	print_verbose(j.s, j.target, backup);
	if (rename(link.name(), backup) < 0) {
		link.remove();
		fail(j, EX_OSERR, "rename: %s to %s", j.target, backup);
	}
	link.renamed();
	return true;
}

void rename_backup(job &j, const char *backup)
{
	print_verbose(j.s, j.target, backup);
	if (rename(j.target, backup) < 0)
		fail(j, EX_OSERR, "rename: %s to %s", j.target, backup);
}

} // namespace

int temporary::create_file(const char *target)
{
	catch_ending_signals();
	temporary_name(target, name_);
	ending_signals_blocked blocked;
	int fd = mkstemp_short(name_);
	if (fd >= 0) {
		register_name(name_, true);
		held_ = true;
	}
	return fd;
}

int temporary::create_entry(const char *target, maker make, const void *context)
{
	catch_ending_signals();
	temporary_name(target, name_);
	ending_signals_blocked blocked;
	int r = make(name_, context);
	if (r == 0) {
		register_name(name_, true);
		held_ = true;
	}
	return r;
}

void temporary::remove()
{
	if (!held_)
		return;
	errno_keeper keep;
	(void)unlink(name_);
	release();
}

void temporary::release()
{
	register_name(name_, false);
	held_ = false;
}

void clear_no_change_flags(const char *path, unsigned long flags)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return;
	(void)fchflags(fd, flags & ~NO_CHANGE_FLAGS);
	close(fd);
}

void backup_target(job &j)
{
	path_buffer backup;
	if (!backup_name(j, backup))
		failx(j, EX_OSERR, "%s: backup filename too long", j.target);
	rename_backup(j, backup);
}

void replace_target(job &j)
{
	// The name must still be the file written (or the link made): another
	// user who can write the directory may have put something else there.
	if (!name_leads_to(AT_FDCWD, j.temp.name(), *j.fd_sb))
		refuse_swapped(j, j.temp.name());

	// An immutable or append-only old target could be neither moved to its
	// backup name nor replaced; whether clearing worked shows in the renames.
	if ((j.old.sb.st_flags & NO_CHANGE_FLAGS) != 0 && !j.old.is_link)
		clear_no_change_flags(j.target, j.old.sb.st_flags);

	// A link may be put where there was nothing to keep.
	if (j.s.make_backup && j.old.exists()) {
		path_buffer backup;
		if (!backup_name(j, backup))
			failx(j, EX_OSERR, "%s: backup filename too long", j.target);
		if (!link_backup(j, backup))
			rename_backup(j, backup);
	}

	print_verbose(j.s, j.source, j.target);
	if (rename(j.temp.name(), j.target) < 0)
		fail(j, EX_OSERR, "rename: %s to %s", j.temp.name(), j.target);
	// The file at the target is now the one this job made.
	j.temp.renamed();
	j.target_made = true;
}
