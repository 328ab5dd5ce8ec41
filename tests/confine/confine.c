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
// SIGHUP, SIGINT, SIGQUIT and SIGTERM do not end confine: they are handed
// on to COMMAND, which may clean up (a bats test runs its teardown) before
// it ends and the namespace with it. One that a terminal sent to the whole
// process group has reached COMMAND already and is not sent again; the
// first process hands on only what comes from outside the namespace (a
// test's own kill of pid 1 is none of COMMAND's business).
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

static const int handed_on[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

// What confine waits for: the signals it hands on, and its children's ends.
static void waited_signals(sigset_t *set)
{
	sigemptyset(set);
	sigaddset(set, SIGCHLD);
	for (size_t i = 0; i < sizeof handed_on / sizeof handed_on[0]; i++)
		sigaddset(set, handed_on[i]);
}

// Waits for pid, handing it the signals of set and reaping every other
// child that ends meanwhile. Inside the namespace (inside true), only the
// signals sent from outside it are handed on.
static int supervise(pid_t pid, const sigset_t *set, int inside)
{
	for (;;) {
		siginfo_t si;
		int sig = sigwaitinfo(set, &si);
		if (sig == -1) {
			if (errno == EINTR)
				continue;
			perror("confine: sigwaitinfo");
			return 125;
		}
		if (sig != SIGCHLD) {
			if (si.si_code != SI_KERNEL && (!inside || si.si_pid == 0))
				kill(pid, sig);
			continue;
		}
		for (;;) {
			int st;
			pid_t p = waitpid(-1, &st, WNOHANG);
			if (p == pid)
				return exit_status(st);
			if (p <= 0)
				break;
		}
	}
}

// The command, with the signal mask and SIGCHLD's disposition that confine
// was given.
static void run(char **argv, const sigset_t *mask, const struct sigaction *chld)
{
	sigaction(SIGCHLD, chld, NULL);
	sigprocmask(SIG_SETMASK, mask, NULL);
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
	// Children are collected by waitpid, which an ignored SIGCHLD forbids.
	struct sigaction chld, deflt = {.sa_handler = SIG_DFL};
	sigset_t set, mask;
	waited_signals(&set);
	if (sigaction(SIGCHLD, &deflt, &chld) != 0 || sigprocmask(SIG_BLOCK, &set, &mask) != 0) {
		perror("confine: signals");
		return 125;
	}
	if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
		run(argv + 1, &mask, &chld);
	pid_t init = fork();
	if (init < 0) {
		perror("confine: fork");
		return 125;
	}
	if (init > 0)
		return supervise(init, &set, 0);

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
		run(argv + 1, &mask, &chld);
	_exit(supervise(cmd, &set, 1));
}
