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
#include "job.h"
#include "same_file.h"

namespace {

// Runs the strip program on path and waits for it; the written file is
// removed when it fails.
void run_strip_program(job &j)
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
		execlp(program, program, j.written(), static_cast<char *>(nullptr));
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

void strip_file(job &j)
{
	file_status before;
	if (file_fstat(j.fd.get(), &before) < 0)
		fail(j, EX_OSERR, "%s", j.written());

	run_strip_program(j);

	// The strip program may have put a new file at the path: read it anew,
	// and take it only as what this run made, not as something that
	// another user put at the name meanwhile.
	j.fd.reset(openat(j.dir, j.written_name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!j.fd.valid())
		err(EX_OSERR, "stripping %s", j.target);
	file_status sb;
	if (file_fstat(j.fd.get(), &sb) < 0)
		fail(j, EX_OSERR, "%s", j.written());
	if (!S_ISREG(sb.st_mode) || sb.st_dev != before.st_dev || sb.st_uid != geteuid() || sb.st_nlink != 1 ||
	    !made_since(sb, before))
		refuse_swapped(j, j.written());
	j.fd_sb = sb;
}

void compare_stripped(job &j)
{
	owned_fd target_fd(openat(j.dir, j.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
	if (!target_fd.valid())
		fail(j, EX_OSERR, "%s", j.target);

	// Another file than the one checked (a link put at the name since) is
	// never kept: the temporary replaces whatever is at the name.
	const file_status &old = j.old.sb;
	file_status at_name;
	if (file_fstat(target_fd.get(), &at_name) < 0 || !S_ISREG(at_name.st_mode) || !same_inode(at_name, old))
		return;
	digest_state *digest = start_digest(j);
	const file_status &sb = *j.fd_sb;
	if (compare_contents(j.s, j.devices, {j.fd.get(), static_cast<uint64_t>(sb.st_size), sb.st_dev},
			     {target_fd.get(), static_cast<uint64_t>(old.st_size), old.st_dev}, digest) != 0)
		return;
	// The comparison read all of the stripped result.
	j.digest_done = digest != nullptr;
	if (old.st_nlink == 1) {
		// Keep the old target as it is.
		j.temp.remove();
		j.way = route::kept;
		j.fd.reset(target_fd.get());
		target_fd.leave();
		j.fd_sb.reset();
		return;
	}
	// The target path gets a file of its own, apart from the other links,
	// but it keeps the times of the unchanged contents.
	const struct timespec times[2] = {{old.st_atim.tv_sec, 0}, {old.st_mtim.tv_sec, 0}};
	(void)futimens(j.fd.get(), times);
}
