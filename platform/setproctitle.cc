// setproctitle for Linux: the kernel shows a process's command line from the
// memory that held its argument strings at exec. The title is written there,
// and may run on into the environment strings that lie right behind them,
// which setproctitle_init moves away first.
#include "setproctitle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"
#include "split_path.h"

extern char **environ;

namespace {

char *area;	  // start of the argument strings
size_t area_size; // the argument strings and the environment strings behind them
size_t args_size; // the argument strings alone

// Room for a title beyond what anyone would read.
constexpr size_t TITLE_MAX = 2048;

} // namespace

void setproctitle_init(int argc, char *argv[], char *envp[])
{
	if (argc <= 0 || argv == nullptr || argv[0] == nullptr)
		return;

	// The area: the argument strings as they lie one after the other, then
	// those of the environment that follow on.
	char *start = argv[0];
	char *end = start;
	for (int i = 0; i < argc && argv[i] == end; i++)
		end += strlen(argv[i]) + 1;
	size_t args = static_cast<size_t>(end - start);
	int envc = 0;
	if (envp != nullptr)
		for (; envp[envc] != nullptr; envc++)
			if (envp[envc] == end)
				end += strlen(envp[envc]) + 1;

	// One block for the new environment vector and copies of all strings.
	size_t strings = 0;
	for (int i = 0; i < argc; i++)
		strings += strlen(argv[i]) + 1;
	for (int i = 0; i < envc; i++)
		strings += strlen(envp[i]) + 1;
	size_t vector = (static_cast<size_t>(envc) + 1) * sizeof(char *);
	auto *block = static_cast<char *>(malloc(vector + strings));
	if (block == nullptr)
		return;
	auto **new_env = reinterpret_cast<char **>(block);
	char *copy = block + vector;
	auto copy_string = [&copy](const char *s) {
		size_t n = strlen(s) + 1;
		memcpy(copy, s, n);
		char *placed = copy;
		copy += n;
		return placed;
	};
	for (int i = 0; i < argc; i++)
		argv[i] = copy_string(argv[i]);
	for (int i = 0; i < envc; i++)
		new_env[i] = copy_string(envp[i]);
	new_env[envc] = nullptr;
	if (envp == environ)
		environ = new_env;
	program_invocation_name = argv[0];
	program_invocation_short_name = argv[0] + split_path(argv[0]).head.size();

	area = start;
	area_size = static_cast<size_t>(end - start);
	args_size = args;
}

void setproctitle(const char *fmt, ...)
{
	if (area_size < 2)
		return;
	char title[TITLE_MAX];
	// A format that begins with '-' is the whole title.
	bool whole = fmt[0] == '-';
	int len = whole ? 0 : snprintf(title, sizeof title, "%s: ", getprogname());
	if (whole)
		fmt++;
	if (len < 0)
		return;
	// A program name (argv[0], the caller's choice) that fills the buffer
	// leaves no room for the title: len is then the untruncated length.
	if (static_cast<size_t>(len) < sizeof title) {
		va_list ap;
		va_start(ap, fmt);
		vsnprintf(title + len, sizeof title - static_cast<size_t>(len), fmt, ap);
		va_end(ap);
	}

	size_t n = strnlen(title, area_size - 1);
	memcpy(area, title, n);
	memset(area + n, '\0', area_size - n);
	// The kernel reports the whole argument area, padding and all, while its
	// last byte is zero, and the string up to the first zero byte otherwise:
	// a non-zero last byte behind the terminator makes the title read exactly.
	if (n + 1 < args_size)
		area[args_size - 1] = ' ';
}
