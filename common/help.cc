// --help and --version.
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unistd.h>

#include "diagnostics.h"
#include "help.h"

namespace {

// Writes all of text to standard output, or exits with status.
void write_out(std::string_view text, int status)
{
	while (!text.empty()) {
		ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
		if (n < 0) {
			if (errno == EINTR)
				continue;
			err(status, "standard output");
		}
		text.remove_prefix(static_cast<size_t>(n));
	}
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
