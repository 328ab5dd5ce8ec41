// Running a piece of a test in a child process, so that what it changes
// (ids, limits, /proc values) does not stay with the test process.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

/// Runs f in a child process; the result is the child's exit status (f's
/// result), or -1 when the child could not be started or did not exit.
template <typename F> int in_child(F f)
{
	pid_t pid = fork();
	if (pid == 0)
		_exit(f());
	int st;
	if (pid == -1 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
		return -1;
	return WEXITSTATUS(st);
}
