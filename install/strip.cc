// The strip step: the external strip program run on the written file, and the
// comparison of its result with the old target.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "installation.h"
#include "same_file.h"

namespace {

// Runs the strip program on path and waits for it; the written file is
// removed when it fails.
void run_strip_program(const installation &job)
{
	// Whatever stdio holds would otherwise be written a second time by the
	// child, and a verbose line must stand before the strip program's output.
	fflush(stdout);

	pid_t pid = fork();
	if (pid < 0)
		fail(job, EX_TEMPFAIL, "fork");
	if (pid == 0) {
		// An empty STRIPBIN is used as it is: the exec fails, and so does
		// the strip.
		const char *program = getenv("STRIPBIN");
		if (program == nullptr)
			program = "strip";
		execlp(program, program, job.written, static_cast<char *>(nullptr));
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
		fail(job, EX_SOFTWARE, "wait");
	if (WIFSIGNALED(status))
		failx(job, EX_SOFTWARE, "wait: strip program killed by signal %d", WTERMSIG(status));
	if (status != 0)
		failx(job, EX_SOFTWARE, "wait: strip program exited with status %d", WEXITSTATUS(status));
}

// The file at the written path after the strip program: the file written
// (stripped in place) or one made since. A file of this user's that was in
// the directory before, and that another user renamed to the path, is
// neither: it must not get the owner and mode asked for.
bool made_since(const file_status &now, const file_status &written)
{
	if (same_inode(now, written))
		return true;
	// Where the file system keeps no birth times, this cannot be told.
	if (now.st_btim.tv_sec == 0 || written.st_btim.tv_sec == 0)
		return true;
	return now.st_btim.tv_sec > written.st_btim.tv_sec ||
	       (now.st_btim.tv_sec == written.st_btim.tv_sec && now.st_btim.tv_nsec >= written.st_btim.tv_nsec);
}

} // namespace

void strip_file(installation &job)
{
	file_status before;
	if (file_fstat(job.fd, &before) < 0)
		fail(job, EX_OSERR, "%s", job.written);

	run_strip_program(job);

	// The strip program may have put a new file at the path: read it anew,
	// and take it only as what this run made, not as something that
	// another user put at the name meanwhile.
	close(job.fd);
	job.fd = open(job.written, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (job.fd < 0)
		err(EX_OSERR, "stripping %s", job.target);
	if (file_fstat(job.fd, &job.fd_sb) < 0)
		fail(job, EX_OSERR, "%s", job.written);
	const file_status &sb = job.fd_sb;
	if (!S_ISREG(sb.st_mode) || sb.st_dev != before.st_dev || sb.st_uid != geteuid() || sb.st_nlink != 1 ||
	    !made_since(sb, before)) {
		job.made = false;
		register_temporary(TEMP_FILE, nullptr);
		errc(EX_OSERR, EFTYPE, "%s", job.written);
	}
	job.fd_known = true;
}

void compare_stripped(installation &job)
{
	int target_fd = open(job.target, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (target_fd < 0)
		err(EX_OSERR, "%s", job.target);

	// Another file than the one checked (a link put at the name since) is
	// never kept: the temporary replaces whatever is at the name.
	const file_status &old = job.old.sb;
	file_status at_name;
	if (file_fstat(target_fd, &at_name) < 0 || !S_ISREG(at_name.st_mode) || !same_inode(at_name, old)) {
		close(target_fd);
		return;
	}
	digest_state *digest = start_digest(job);
	if (compare_contents(job.s, {job.fd, static_cast<uint64_t>(job.fd_sb.st_size), job.fd_sb.st_dev},
			     {target_fd, static_cast<uint64_t>(old.st_size), old.st_dev}, digest) != 0) {
		close(target_fd);
		return;
	}
	// The comparison read all of the stripped result.
	job.digest_done = digest != nullptr;
	if (old.st_nlink == 1) {
		// Keep the old target as it is.
		(void)unlink(job.written);
		register_temporary(TEMP_FILE, nullptr);
		job.made = false;
		job.contents_match = true;
		close(job.fd);
		job.fd = target_fd;
		job.fd_known = false;
		job.written = job.target;
		return;
	}
	// The target path gets a file of its own, apart from the other links,
	// but it keeps the times of the unchanged contents.
	close(target_fd);
	const struct timespec times[2] = {{old.st_atim.tv_sec, 0}, {old.st_mtim.tv_sec, 0}};
	(void)futimens(job.fd, times);
}
