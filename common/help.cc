// --help and --version.
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include "diagnostics.h"
#include "help.h"

namespace {

// Writes all of text to fd, as far as the writes take it: false when one
// fails (errno set).
bool write_whole(int fd, std::string_view text)
{
	while (!text.empty()) {
		ssize_t n = write(fd, text.data(), text.size());
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		text.remove_prefix(static_cast<size_t>(n));
	}
	return true;
}

// Writes all of text to standard output, or exits with status.
void write_out(std::string_view text, int status)
{
	if (!write_whole(STDOUT_FILENO, text))
		err(status, "standard output");
}

} // namespace

void answer_help_or_version(const char *first, std::string_view usage, std::string_view options,
			    int failure_status)
{
	std::string_view arg = first;
	if (arg == "--help") {
		write_out(usage, failure_status);
		write_out(options, failure_status);
	} else if (arg == "--version") {
		write_out(getprogname(), failure_status);
		write_out(" " BASESYS_VERSION "\n", failure_status);
	} else {
		return;
	}
	exit(0);
}

void exit_with_usage_text(std::string_view usage, int status)
{
	// Nothing is left to tell where standard error takes no more.
	(void)write_whole(STDERR_FILENO, usage);
	exit(status);
}
