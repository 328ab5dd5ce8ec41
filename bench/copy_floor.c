/*
 * The floors of the install benchmark: the file work of an installation and
 * nothing else (no checks, no messages).
 *
 * usage: copy_floor into SOURCE... DIRECTORY
 *	each source copied into the directory, which holds none of them yet,
 *	by the least calls such a copy needs: open, exclusive create in the
 *	directory held open, one sized copy inside the kernel, the new file's
 *	status, fchmod, one close_range for both
 * usage: copy_floor into-looked SOURCE... DIRECTORY
 *	the same, each source first looked at by its name, as a copy that
 *	never opens a device named as a source must: the calls install makes
 *	(it takes the opened source's status where this loop takes the new
 *	file's, which install knows without asking)
 * usage: copy_floor over SOURCE TARGET
 *	one source over an old target: lstat, open, fstat, unlink, exclusive
 *	create, read, write, fchmod, close
 * The status is 1 on any failure.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int into(int count, char **sources, const char *dir, int looked)
{
	int held = open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (held < 0)
		return 1;
	for (int i = 0; i < count; i++) {
		const char *slash = strrchr(sources[i], '/');
		struct statx name;
		if (looked && (statx(AT_FDCWD, sources[i], 0, STATX_BASIC_STATS, &name) < 0 || !S_ISREG(name.stx_mode)))
			return 1;
		int in = open(sources[i], O_RDONLY | O_CLOEXEC);
		int out = openat(held, slash ? slash + 1 : sources[i], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
		struct stat st;
		if (in < 0 || out < 0 || copy_file_range(in, NULL, out, NULL, 1 << 30, 0) < 0 || fstat(out, &st) < 0 ||
		    fchmod(out, 0755) < 0)
			return 1;
		close_range((unsigned)(in < out ? in : out), (unsigned)(in < out ? out : in), 0);
	}
	return 0;
}

static int over(const char *source, const char *target)
{
	struct stat st;
	char buf[65536];
	if (lstat(target, &st) < 0)
		return 1;
	int in = open(source, O_RDONLY | O_CLOEXEC);
	if (in < 0 || fstat(in, &st) < 0 || unlink(target) < 0)
		return 1;
	int out = open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	if (out < 0)
		return 1;
	ssize_t n = read(in, buf, sizeof buf);
	if (n < 0 || write(out, buf, (size_t)n) != n || fchmod(out, 0755) < 0)
		return 1;
	return 0;
}

int main(int argc, char **argv)
{
	if (argc >= 4 && strcmp(argv[1], "into") == 0)
		return into(argc - 3, argv + 2, argv[argc - 1], 0);
	if (argc >= 4 && strcmp(argv[1], "into-looked") == 0)
		return into(argc - 3, argv + 2, argv[argc - 1], 1);
	if (argc == 4 && strcmp(argv[1], "over") == 0)
		return over(argv[2], argv[3]);
	fprintf(stderr, "usage: copy_floor into|into-looked SOURCE... DIRECTORY | over SOURCE TARGET\n");
	return 2;
}
