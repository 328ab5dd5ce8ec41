/*
 * Checks /proc through the descriptor it returns, and builds entry names relative to that
 * descriptor.
 */
#include "kernel_proc.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

int open_kernel_proc()
{
	int proc = open("/proc", O_PATH | O_DIRECTORY | O_CLOEXEC);
	struct statfs fs;
	if (proc >= 0 && (fstatfs(proc, &fs) < 0 || fs.f_type != PROC_SUPER_MAGIC)) {
		close(proc);
		return -1;
	}
	return proc;
}

void proc_fd_entry(int fd, char (&out)[32])
{
	// At most 20 bytes with the terminator, for a 32-bit int.
	snprintf(out, sizeof out, "self/fd/%d", fd);
}
