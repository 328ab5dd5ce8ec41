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
#include "installation.h"
#include "errno_keeper.h"
#include "mktemp.h"
#include "same_file.h"
#include "split_path.h"

namespace {

constexpr char TEMPLATE[] = "INS@XXXX";

// The signals that end a run from outside, and what a run of this process
// has to remove when one comes: its temporary names. Only the signal
// handler reads these, and only in the process that registered them.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};
const char *volatile temporaries[2];
volatile pid_t registered_by;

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
bool backup_name(const installation &job, path_buffer &buf)
{
	int n = snprintf(buf, sizeof buf, "%s%s", job.target, job.s.backup_suffix);
	return n >= 0 && static_cast<size_t>(n) < sizeof buf;
}

// Safe route with a backup: the old target gets its backup name through a
// hard link, renamed over the backup name, so that the target path keeps
// naming the whole old file until the temporary replaces it. false where
// the file system makes no hard links: then the two renames.
bool link_backup(const installation &job, const char *backup)
{
	path_buffer link_name;
	temporary_name(job.target, link_name);
	{
		ending_signals_blocked blocked;
		if (link_short(job.target, link_name) < 0)
			return false;
		register_temporary(TEMP_LINK, link_name);
	}
	print_verbose(job.s, job.target, backup);
	if (rename(link_name, backup) < 0) {
		int code = errno;
		(void)unlink(link_name);
		register_temporary(TEMP_LINK, nullptr);
		errno = code;
		fail(job, EX_OSERR, "rename: %s to %s", job.target, backup);
	}
	register_temporary(TEMP_LINK, nullptr);
	return true;
}

void rename_backup(const installation &job, const char *backup)
{
	print_verbose(job.s, job.target, backup);
	if (rename(job.target, backup) < 0)
		fail(job, EX_OSERR, "rename: %s to %s", job.target, backup);
}

} // namespace

void register_temporary(temp_slot slot, const char *name)
{
	temporaries[slot] = name;
}

int create_temporary(const char *target, path_buffer &temp)
{
	catch_ending_signals();
	temporary_name(target, temp);
	ending_signals_blocked blocked;
	int fd = mkstemp_short(temp);
	if (fd < 0)
		err(EX_OSERR, "%s", temp);
	register_temporary(TEMP_FILE, temp);
	return fd;
}

int create_temporary_entry(const char *target, path_buffer &temp, make_entry make, const void *context)
{
	catch_ending_signals();
	temporary_name(target, temp);
	ending_signals_blocked blocked;
	int r = make(temp, context);
	if (r == 0)
		register_temporary(TEMP_FILE, temp);
	return r;
}

void backup_target(const installation &job)
{
	path_buffer backup;
	if (!backup_name(job, backup))
		failx(job, EX_OSERR, "%s: backup filename too long", job.target);
	rename_backup(job, backup);
}

void replace_target(installation &job)
{
	// The name must still be the file written (or the link made): another
	// user who can write the directory may have put something else there.
	if (!name_leads_to(AT_FDCWD, job.temp, job.fd_sb)) {
		job.made = false;
		register_temporary(TEMP_FILE, nullptr);
		errc(EX_OSERR, EFTYPE, "%s", job.temp);
	}

	// An immutable or append-only old target could be neither moved to its
	// backup name nor replaced; whether clearing worked shows in the renames.
	if ((job.old.sb.st_flags & NO_CHANGE_FLAGS) != 0 && !job.old.is_link)
		clear_no_change_flags(job.target, job.old.sb.st_flags);

	// A link may be put where there was nothing to keep.
	if (job.s.make_backup && job.old.exists()) {
		path_buffer backup;
		if (!backup_name(job, backup))
			failx(job, EX_OSERR, "%s: backup filename too long", job.target);
		if (!link_backup(job, backup))
			rename_backup(job, backup);
	}

	print_verbose(job.s, job.source, job.target);
	if (rename(job.temp, job.target) < 0)
		fail(job, EX_OSERR, "rename: %s to %s", job.temp, job.target);
	register_temporary(TEMP_FILE, nullptr);
	job.written = job.target;
}
