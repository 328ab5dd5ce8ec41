/*
 * Starts a program the given number of times, one after another, and prints
 * the mean wall time of one run, start to exit, in microseconds. Every run
 * must exit with status 0.
 *
 * usage: spawn count program [argument ...]
 */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

int main(int argc, char *argv[])
{
	if (argc < 3) {
		fprintf(stderr, "usage: spawn count program [argument ...]\n");
		return 2;
	}
	long count = strtol(argv[1], NULL, 10);
	struct timespec start, end;

	clock_gettime(CLOCK_MONOTONIC, &start);
	for (long i = 0; i < count; i++) {
		pid_t pid;
		int status;
		int rc = posix_spawn(&pid, argv[2], NULL, NULL, argv + 2, environ);
		if (rc != 0) {
			fprintf(stderr, "spawn: %s: cannot start\n", argv[2]);
			return 1;
		}
		if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
			fprintf(stderr, "spawn: %s: run %ld failed\n", argv[2], i);
			return 1;
		}
	}
	clock_gettime(CLOCK_MONOTONIC, &end);
	double us = ((double)(end.tv_sec - start.tv_sec) * 1e9 + (double)(end.tv_nsec - start.tv_nsec)) / 1e3;
	printf("%.1f\n", us / (double)count);
	return 0;
}
