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
// An ordinary user gets the two namespaces inside a user namespace of their
// own, in which their user and group ids are root's and no other id exists:
// COMMAND may mount there (a tmpfs, a bind mount), but cannot switch to
// another user, chown a file to one or make a device node. COMMAND then
// finds TEST_USER_NAMESPACE=1 as well.
//
// Where no namespace can be made (a kernel or container that forbids it),
// COMMAND runs as it is, without those variables, and with TEST_UNCONFINED
// naming the kernel's refusal, so that a test can tell why.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

// Writes the text s into the file path of /proc/self; false on failure.
static int write_proc(const char *path, const char *s)
{
	int fd = open(path, O_WRONLY | O_CLOEXEC);
	if (fd < 0)
		return 0;
	size_t n = strlen(s);
	int ok = write(fd, s, n) == (ssize_t)n;
	return close(fd) == 0 && ok;
}

// Makes the PID and mount namespaces: directly as root, inside a user
// namespace of its own for anyone else, in which the caller's user and group
// are root and nothing else is mapped. 1 when made, 0 where the kernel
// refuses them (errno tells why), -1 when the user namespace was made but
// its ids could not be mapped.
static int unshare_namespaces(void)
{
	if (unshare(CLONE_NEWPID | CLONE_NEWNS) == 0)
		return 1;
	if (geteuid() == 0)
		return 0;
	char uid_map[32], gid_map[32];
	snprintf(uid_map, sizeof uid_map, "0 %u 1\n", (unsigned)geteuid());
	snprintf(gid_map, sizeof gid_map, "0 %u 1\n", (unsigned)getegid());
	if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0)
		return 0;
	// setgroups must be denied before an unprivileged gid_map is written.
	if (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", uid_map) ||
	    !write_proc("/proc/self/gid_map", gid_map))
		return -1;
	setenv("TEST_USER_NAMESPACE", "1", 1);
	return 1;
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
	int made = unshare_namespaces();
	if (made < 0) {
		perror("confine: mapping the ids of the user namespace");
		return 125;
	}
	if (made == 0) {
		setenv("TEST_UNCONFINED", strerror(errno), 1);
		run(argv + 1, &mask, &chld);
	}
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
