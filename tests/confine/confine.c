// Runs a test program as the first process's only child in a PID namespace
// of its own, with /proc mounted afresh in a mount namespace of its own:
//
//	confine COMMAND [ARG ...]
//
// Every process that the tests start then lies inside the namespace, /proc
// shows those processes only, so that a test that looks for "all of its
// processes" can find no other, and all of them end with the namespace when
// COMMAND ends. The first process reaps every orphan, as init does, and
// exits with COMMAND's status (128 + the signal number if a signal ended
// it). COMMAND finds TEST_PID_NAMESPACE=1 in its environment.
//
// Where no namespace can be made (not root, or a kernel or container that
// forbids it), COMMAND runs as it is, without that variable.
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static int exit_status(int st)
{
	return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Waits for pid, and for every other child that ends meanwhile.
static int reap_until(pid_t pid)
{
	for (;;) {
		int st;
		pid_t p = wait(&st);
		if (p == pid)
			return exit_status(st);
		if (p < 0 && errno != EINTR) {
			perror("confine: wait");
			return 125;
		}
	}
}

static void run(char **argv)
{
	execvp(argv[0], argv);
	perror(argv[0]);
	_exit(127);
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: confine command [arg ...]\n");
		return 2;
	}
	if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
		run(argv + 1);
	pid_t init = fork();
	if (init < 0) {
		perror("confine: fork");
		return 125;
	}
	if (init > 0)
		return reap_until(init);

	// The namespace's first process: it goes when its parent goes (a test
	// runner's timeout kills the parent), and the namespace with it.
	if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
		_exit(125);
	if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
	    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) {
		perror("confine: mounting /proc in the new namespace");
		_exit(125);
	}
	setenv("TEST_PID_NAMESPACE", "1", 1);
	pid_t cmd = fork();
	if (cmd < 0) {
		perror("confine: fork");
		_exit(125);
	}
	if (cmd == 0)
		run(argv + 1);
	_exit(reap_until(cmd));
}
