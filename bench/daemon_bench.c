/*
 * Timings of daemon, in one helper that is also the command daemon runs.
 *
 * usage: daemon_bench start DAEMON COUNT     start-up: daemon -p F cmd, and cmd alone
 *        daemon_bench restart DAEMON COUNT   command's end to its restart under -r
 *        daemon_bench relay DAEMON COUNT     SIGTERM at the supervisor to SIGTERM at the command
 *        daemon_bench remove DAEMON COUNT    command's end to the pidfile's removal
 *        daemon_bench caller DAEMON COUNT    the caller's run, daemon --wait -p F cmd, then
 *                                            daemon -p F cmd
 *        daemon_bench ready DAEMON COUNT     the command's READY to the caller's return,
 *                                            --ready=fd:3, then --ready=notify
 * Each prints "median max" in milliseconds (start: both figures for daemon,
 * then both for the command alone). Works in the current directory.
 *
 *        daemon_bench relay-rate DAEMON MIB  MiB/s of daemon -o copying a command's output
 *                                            to a file, then of cat doing the same
 *        daemon_bench line DAEMON COUNT      a line's way from the command to the log of -o,
 *                                            then from the command writing the log itself
 *        daemon_bench flood-term DAEMON COUNT  SIGTERM at the supervisor to its end while
 *                                            the command floods -o, then SIGTERM at the
 *                                            command flooding a file itself to its end
 *
 * As the command: daemon_bench stamp FIFO     writes the time and its parent's id, and exits
 *                 daemon_bench term FIFO      writes its id, then, at SIGTERM, the time
 *                 daemon_bench emit MIB       writes MIB MiB of 64-byte lines, in 64 KiB writes
 *                 daemon_bench lines COUNT    writes COUNT lines holding the time, 20 ms apart
 *                 daemon_bench quiet          exits at once
 *                 daemon_bench ready FD|notify  writes the time to ready.t, then says it is
 *                                            ready on descriptor FD or on NOTIFY_SOCKET
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

static const char *fifo_path;
static char self[4096];

static double now(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void say(const char *fifo, const char *text)
{
	int fd = open(fifo, O_WRONLY);
	if (fd == -1 || write(fd, text, strlen(text)) < 0)
		_exit(2);
	close(fd);
}

static void on_term(int signo)
{
	char buf[64];
	(void)signo;
	snprintf(buf, sizeof buf, "%.9f\n", now());
	say(fifo_path, buf);
	_exit(0);
}

static void die(const char *what)
{
	perror(what);
	exit(2);
}

/* Reads one line from the FIFO (opened anew for each writer). */
static void hear(char *buf, size_t size)
{
	int fd = open("fifo", O_RDONLY);
	if (fd == -1)
		die("fifo");
	size_t len = 0;
	ssize_t n;
	while (len < size - 1 && (n = read(fd, buf + len, size - 1 - len)) > 0)
		len += (size_t)n;
	buf[len] = '\0';
	close(fd);
}

static void run(char *const argv[])
{
	pid_t pid;
	int st;
	if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0)
		die("spawn");
	if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
		fprintf(stderr, "%s exited with %d\n", argv[0], WEXITSTATUS(st));
		exit(2);
	}
}

static void wait_gone(const char *path)
{
	struct stat sb;
	for (int i = 0; stat(path, &sb) == 0; i++) {
		if (i > 5000) {
			fprintf(stderr, "%s stays\n", path);
			exit(2);
		}
		usleep(1000);
	}
}

static int cmp(const void *a, const void *b)
{
	double x = *(const double *)a, y = *(const double *)b;
	return x < y ? -1 : x > y;
}

static void report(double *ms, int count)
{
	qsort(ms, (size_t)count, sizeof *ms, cmp);
	printf("%.3f %.3f", ms[count / 2], ms[count - 1]);
}

static pid_t parent_of(pid_t pid)
{
	char path[64], buf[512];
	snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
	int fd = open(path, O_RDONLY);
	if (fd == -1)
		die(path);
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	buf[n > 0 ? n : 0] = '\0';
	char *p = strrchr(buf, ')');
	int ppid = 0;
	if (p == NULL || sscanf(p + 2, "%*c %d", &ppid) != 1)
		die("stat");
	return ppid;
}

/* Runs argv, which makes "log" receive count lines holding the time they
 * were written, and gathers how long each took to arrive there. */
static void measure_lines(char *const argv[], int count, double *ms)
{
	int log = open("log", O_RDONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	int in = inotify_init1(IN_CLOEXEC);
	if (log == -1 || in == -1 || inotify_add_watch(in, "log", IN_MODIFY) == -1)
		die("inotify");
	/* Not waited for until the lines are in: the command alone takes its
	 * whole run. */
	pid_t pid;
	int st;
	if (posix_spawn(&pid, argv[0], NULL, NULL, argv, environ) != 0)
		die("spawn");
	char text[4096];
	size_t len = 0;
	int seen = 0;
	while (seen < count) {
		char ev[4096] __attribute__((aligned(8)));
		if (read(in, ev, sizeof ev) <= 0)
			die("inotify read");
		double arrived = now();
		ssize_t got;
		while ((got = read(log, text + len, sizeof text - 1 - len)) > 0)
			len += (size_t)got;
		text[len] = '\0';
		char *start = text, *nl;
		while ((nl = strchr(start, '\n')) != NULL && seen < count) {
			ms[seen++] = (arrived - atof(start)) * 1000;
			start = nl + 1;
		}
		len -= (size_t)(start - text);
		memmove(text, start, len);
	}
	if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
		die("lines");
	close(in);
	close(log);
	unlink("log");
}

/* As the command of "ready": the time, then the word that makes it ready. */
static int say_ready(const char *how)
{
	char buf[64];
	int len = snprintf(buf, sizeof buf, "%.9f\n", now());
	int fd = open("ready.t", O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (fd == -1 || write(fd, buf, (size_t)len) != len)
		return 2;
	close(fd);
	if (strcmp(how, "notify") != 0)
		return write(atoi(how), "\n", 1) == 1 ? 0 : 2;
	const char *path = getenv("NOTIFY_SOCKET");
	struct sockaddr_un addr = {.sun_family = AF_UNIX};
	if (path == NULL || strlen(path) >= sizeof addr.sun_path)
		return 2;
	strcpy(addr.sun_path, path);
	int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (sock == -1 || sendto(sock, "READY=1", 7, 0, (struct sockaddr *)&addr, sizeof addr) != 7)
		return 2;
	return 0;
}

/* The time from spawning argv to its exit, in milliseconds. */
static double caller_run(char *const argv[])
{
	double t0 = now();
	run(argv);
	return (now() - t0) * 1000;
}

int main(int argc, char *argv[])
{
	if (argc == 2 && strcmp(argv[1], "quiet") == 0)
		return 0;
	if (argc == 3 && strcmp(argv[1], "ready") == 0)
		return say_ready(argv[2]);
	if (argc == 3 && strcmp(argv[1], "stamp") == 0) {
		char buf[64];
		snprintf(buf, sizeof buf, "%.9f %d\n", now(), (int)getppid());
		say(argv[2], buf);
		return 0;
	}
	if (argc == 3 && strcmp(argv[1], "term") == 0) {
		char buf[64];
		fifo_path = argv[2];
		signal(SIGTERM, on_term);
		snprintf(buf, sizeof buf, "%d\n", (int)getpid());
		say(argv[2], buf);
		for (;;)
			pause();
	}
	if (argc == 3 && strcmp(argv[1], "emit") == 0) {
		static char block[64 * 1024];
		for (size_t i = 0; i < sizeof block; i += 64) {
			memset(block + i, 'x', 63);
			block[i + 63] = '\n';
		}
		for (long i = atol(argv[2]) * 16; i > 0; i--)
			for (size_t done = 0; done < sizeof block;) {
				ssize_t n = write(1, block + done, sizeof block - done);
				if (n <= 0)
					return 2;
				done += (size_t)n;
			}
		return 0;
	}
	if (argc == 3 && strcmp(argv[1], "lines") == 0) {
		for (int i = atoi(argv[2]); i > 0; i--) {
			usleep(20000);
			char buf[64];
			int len = snprintf(buf, sizeof buf, "%.9f\n", now());
			if (write(1, buf, (size_t)len) != len)
				return 2;
		}
		return 0;
	}
	if (argc != 4) {
		fprintf(stderr, "usage: daemon_bench start|caller|ready|restart|relay|remove|relay-rate|line|flood-term DAEMON COUNT\n");
		return 2;
	}
	if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0)
		die("exe");
	char *daemon = argv[2];
	int count = atoi(argv[3]);
	double *ms = calloc((size_t)count + 1, sizeof *ms);
	double *direct = calloc((size_t)count + 1, sizeof *direct);
	char line[128];
	unlink("fifo");
	if (mkfifo("fifo", 0600) == -1)
		die("mkfifo");

	if (strcmp(argv[1], "start") == 0) {
		char *with[] = {daemon, "-p", "pf", self, "stamp", "fifo", NULL};
		char *alone[] = {self, "stamp", "fifo", NULL};
		for (int i = 0; i < count; i++) {
			/* Both spawned without waiting, so that the FIFO is read. */
			for (int which = 0; which < 2; which++) {
				pid_t pid;
				double t0 = now();
				if (posix_spawn(&pid, which ? alone[0] : with[0], NULL, NULL,
						which ? alone : with, environ) != 0)
					die("spawn");
				hear(line, sizeof line);
				(which ? direct : ms)[i] = (atof(line) - t0) * 1000;
				waitpid(pid, NULL, 0);
			}
			wait_gone("pf");
		}
		report(ms, count);
		printf(" ");
		report(direct, count);
		printf("\n");
	} else if (strcmp(argv[1], "caller") == 0) {
		char *with[] = {daemon, "--wait", "-p", "pf", self, "quiet", NULL};
		char *plain[] = {daemon, "-p", "pf", self, "quiet", NULL};
		for (int i = 0; i < count; i++) {
			ms[i] = caller_run(with);
			wait_gone("pf");
			direct[i] = caller_run(plain);
			wait_gone("pf");
		}
		report(ms, count);
		printf(" ");
		report(direct, count);
		printf("\n");
	} else if (strcmp(argv[1], "ready") == 0) {
		char *fd[] = {daemon, "--ready=fd:3", "-p", "pf", self, "ready", "3", NULL};
		char *notify[] = {daemon, "--ready=notify", "-p", "pf", self, "ready", "notify", NULL};
		for (int i = 0; i < count; i++) {
			for (int which = 0; which < 2; which++) {
				run(which ? notify : fd);
				double returned = now();
				int t = open("ready.t", O_RDONLY);
				ssize_t n = t == -1 ? -1 : read(t, line, sizeof line - 1);
				if (n <= 0)
					die("ready.t");
				line[n] = '\0';
				close(t);
				(which ? direct : ms)[i] = (returned - atof(line)) * 1000;
				wait_gone("pf");
			}
		}
		report(ms, count);
		printf(" ");
		report(direct, count);
		printf("\n");
	} else if (strcmp(argv[1], "restart") == 0) {
		char *with[] = {daemon, "-r", "-p", "pf", self, "stamp", "fifo", NULL};
		run(with);
		double last = 0;
		for (int i = 0; i <= count; i++) {
			hear(line, sizeof line);
			double t = atof(line);
			if (i > 0)
				ms[i - 1] = (t - last) * 1000;
			last = t;
		}
		/* The supervisor is the parent of each command. */
		hear(line, sizeof line);
		pid_t sup = atoi(strchr(line, ' ') + 1);
		if (sup <= 1 || kill(sup, SIGTERM) == -1)
			die("kill");
		wait_gone("pf");
		report(ms, count);
		printf("\n");
	} else if (strcmp(argv[1], "relay") == 0) {
		char *with[] = {daemon, "-p", "pf", self, "term", "fifo", NULL};
		for (int i = 0; i < count; i++) {
			run(with);
			hear(line, sizeof line);
			pid_t sup = parent_of(atoi(line));
			double t0 = now();
			if (kill(sup, SIGTERM) == -1)
				die("kill");
			hear(line, sizeof line);
			ms[i] = (atof(line) - t0) * 1000;
			wait_gone("pf");
		}
		report(ms, count);
		printf("\n");
	} else if (strcmp(argv[1], "remove") == 0) {
		char *with[] = {daemon, "-p", "pf", self, "stamp", "fifo", NULL};
		int in = inotify_init1(IN_CLOEXEC);
		if (in == -1 || inotify_add_watch(in, ".", IN_DELETE) == -1)
			die("inotify");
		for (int i = 0; i < count; i++) {
			run(with);
			hear(line, sizeof line);
			double end = atof(line);
			for (;;) {
				char ev[4096] __attribute__((aligned(8)));
				ssize_t n = read(in, ev, sizeof ev);
				if (n <= 0)
					die("inotify read");
				int seen = 0;
				for (char *p = ev; p < ev + n;) {
					struct inotify_event *e = (struct inotify_event *)p;
					if (e->len > 0 && strcmp(e->name, "pf") == 0)
						seen = 1;
					p += sizeof *e + e->len;
				}
				if (seen)
					break;
			}
			ms[i] = (now() - end) * 1000;
		}
		report(ms, count);
		printf("\n");
	} else if (strcmp(argv[1], "relay-rate") == 0) {
		/* The supervisor ends once the command has ended and the pipe is
		 * copied: its pidfile's removal marks the end. */
		char *with[] = {daemon, "-P", "pf", "-o", "relayed", self, "emit", argv[3], NULL};
		double t0 = now();
		run(with);
		wait_gone("pf");
		double relayed = now() - t0;
		unlink("relayed");
		char cmd[8192];
		snprintf(cmd, sizeof cmd, "'%s' emit %d | cat >copied", self, count);
		t0 = now();
		if (system(cmd) != 0)
			die("cat");
		double copied = now() - t0;
		unlink("copied");
		printf("%.1f %.1f\n", count / relayed, count / copied);
	} else if (strcmp(argv[1], "flood-term") == 0) {
		char *with[] = {daemon, "-P", "sup", "-o", "flood", "yes", NULL};
		char *alone[] = {"/bin/sh", "-c", "exec yes >flood", NULL};
		/* The detached supervisor becomes this process's child: its end
		 * is seen by waitpid, not by whoever else reaps orphans. */
		if (prctl(PR_SET_CHILD_SUBREAPER, 1) == -1)
			die("prctl");
		for (int i = 0; i < count; i++) {
			run(with);
			pid_t sup = 0;
			for (int tries = 0; sup <= 0 && tries < 5000; tries++) {
				FILE *f = fopen("sup", "r");
				if (f == NULL || fscanf(f, "%d", &sup) != 1)
					sup = 0;
				if (f != NULL)
					fclose(f);
				if (sup <= 0)
					usleep(1000);
			}
			if (sup <= 0)
				die("sup");
			usleep(100000);
			double t0 = now();
			if (kill(sup, SIGTERM) == -1)
				die("kill");
			if (waitpid(sup, NULL, 0) != sup)
				die("waitpid");
			ms[i] = (now() - t0) * 1000;
			unlink("flood");

			pid_t pid;
			if (posix_spawn(&pid, alone[0], NULL, NULL, alone, environ) != 0)
				die("spawn");
			usleep(100000);
			t0 = now();
			kill(pid, SIGTERM);
			waitpid(pid, NULL, 0);
			direct[i] = (now() - t0) * 1000;
			unlink("flood");
		}
		report(ms, count);
		printf(" ");
		report(direct, count);
		printf("\n");
	} else if (strcmp(argv[1], "line") == 0) {
		char n[16], cmd[8192];
		snprintf(n, sizeof n, "%d", count);
		char *with[] = {daemon, "-P", "pf", "-o", "log", self, "lines", n, NULL};
		measure_lines(with, count, ms);
		wait_gone("pf");
		report(ms, count);
		/* The floor: the command writing the log itself. */
		snprintf(cmd, sizeof cmd, "exec '%s' lines %d >>log", self, count);
		char *alone[] = {"/bin/sh", "-c", cmd, NULL};
		measure_lines(alone, count, direct);
		printf(" ");
		report(direct, count);
		printf("\n");
	} else {
		fprintf(stderr, "unknown measure %s\n", argv[1]);
		return 2;
	}
	unlink("fifo");
	return 0;
}
