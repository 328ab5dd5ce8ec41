// oom_protect on Linux: the process's oom_score_adj, -1000 exempting it from
// the out-of-memory killer.
#include "oom_protect.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "errno_keeper.h"

namespace {

// Lowers the process's score and keeps the old one in two variables that fork copies along with
// the score, so a child can put it back.
constexpr const char *ADJ_PATH = "/proc/self/oom_score_adj";

bool changed;  // oom_protect lowered the value
int saved_adj; // the value before

bool write_adj(int value)
{
	int fd = open(ADJ_PATH, O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char buf[16];
	int len = snprintf(buf, sizeof buf, "%d\n", value);
	bool ok = write(fd, buf, static_cast<size_t>(len)) == len;
	close(fd);
	return ok;
}

bool read_adj(int *value)
{
	int fd = open(ADJ_PATH, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	char buf[16];
	// One byte stays free for the terminator that strtol needs.
	ssize_t n = read(fd, buf, sizeof buf - 1);
	close(fd);
	if (n <= 0)
		return false;
	buf[n] = '\0';
	char *end;
	long v = strtol(buf, &end, 10);
	// Text without a leading number is refused, as is a value outside the kernel's range.
	if (end == buf || v < -1000 || v > 1000)
		return false;
	*value = static_cast<int>(v);
	return true;
}

} // namespace

void oom_protect()
{
	const errno_keeper kept;
	// When the read fails or already gives -1000, nothing is written.
	if (read_adj(&saved_adj) && saved_adj != -1000)
		changed = write_adj(-1000);
}

void oom_restore()
{
	const errno_keeper kept;
	if (changed)
		write_adj(saved_adj);
}
