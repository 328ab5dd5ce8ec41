// Runs a command as a child subreaper, so that the exit statuses of the
// processes it leaves behind (a detached daemon, its supervisor) can be seen:
//
//	reaper [NAME=VALUE ...] COMMAND [ARG ...]
//
// The NAME=VALUE words go into the environment of COMMAND only. Prints
// "started PID" for COMMAND, then "PID exit STATUS" or "PID signal NUMBER"
// for each process that it collects: COMMAND, and every descendant orphaned
// on the way. Ends when no descendant is left.
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	if (argc < 2) {
		fprintf(stderr, "usage: reaper [NAME=VALUE ...] command [arg ...]\n");
		return 2;
	}
	if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
		perror("reaper: PR_SET_CHILD_SUBREAPER");
		return 2;
	}
	pid_t pid = fork();
	if (pid < 0) {
		perror("reaper: fork");
		return 2;
	}
	if (pid == 0) {
		int i = 1;
		for (; i < argc && strchr(argv[i], '=') != NULL; i++)
			putenv(argv[i]);
		if (i == argc) {
			fprintf(stderr, "reaper: no command\n");
			_exit(2);
		}
		execvp(argv[i], argv + i);
		perror(argv[i]);
		_exit(127);
	}
	printf("started %d\n", (int)pid);
	fflush(stdout);
	for (;;) {
		int status;
		pid_t p = wait(&status);
		if (p < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		if (WIFEXITED(status))
			printf("%d exit %d\n", (int)p, WEXITSTATUS(status));
		else
			printf("%d signal %d\n", (int)p, WTERMSIG(status));
		fflush(stdout);
	}
	return 0;
}
