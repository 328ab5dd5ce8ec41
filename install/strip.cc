// The strip step: the external strip program run on the written file, and the
// comparison of its result with the old target.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "install.h"

int strip_file(const char *written, const char *target, int working_fd)
{
	// Whatever stdio holds would otherwise be written a second time by the
	// child, and a verbose line must stand before the strip program's output.
	fflush(stdout);

	pid_t pid = fork();
	if (pid < 0) {
		remove_keeping_errno(written);
		err(EX_TEMPFAIL, "fork");
	}
	if (pid == 0) {
		// An empty STRIPBIN is used as it is: the exec fails, and so does
		// the strip.
		const char *program = getenv("STRIPBIN");
		if (program == nullptr)
			program = "strip";
		execlp(program, program, written, static_cast<char *>(nullptr));
		warn("exec(%s)", program);
		// _exit: the child must run none of the parent's exit handlers.
		_exit(EX_OSERR);
	}

	int status;
	pid_t waited;
	do
		waited = waitpid(pid, &status, 0);
	while (waited < 0 && errno == EINTR);
	if (waited < 0) {
		remove_keeping_errno(written);
		err(EX_SOFTWARE, "wait");
	}
	if (WIFSIGNALED(status)) {
		remove_keeping_errno(written);
		errx(EX_SOFTWARE, "wait: strip program killed by signal %d", WTERMSIG(status));
	}
	if (status != 0) {
		remove_keeping_errno(written);
		errx(EX_SOFTWARE, "wait: strip program exited with status %d", WEXITSTATUS(status));
	}

	// The strip program may have put a new file at the path: read it anew.
	close(working_fd);
	int fd = open(written, O_RDONLY);
	if (fd < 0)
		err(EX_OSERR, "stripping %s", target);
	return fd;
}

int compare_stripped(int stripped_fd, const char *temp, const char *target, const file_status &old, bool *contents_match)
{
	int target_fd = open(target, O_RDONLY);
	if (target_fd < 0)
		err(EX_OSERR, "%s", target);

	file_status stripped;
	if (file_fstat(stripped_fd, &stripped) < 0) {
		remove_keeping_errno(temp);
		err(EX_OSERR, "%s", temp);
	}

	*contents_match = false;
	if (compare_contents(stripped_fd, static_cast<uint64_t>(stripped.st_size), target_fd,
			     static_cast<uint64_t>(old.st_size)) == 0) {
		if (old.st_nlink == 1) {
			// Keep the old target as it is.
			unlink(temp);
			*contents_match = true;
		} else {
			// The target path gets a file of its own, apart from the
			// other links, but it keeps the times of the unchanged contents.
			struct timeval times[2] = {{old.st_atim.tv_sec, 0}, {old.st_mtim.tv_sec, 0}};
			(void)utimes(temp, times);
		}
	}
	close(stripped_fd);
	return target_fd;
}
