// --help and --version, answered alike by the three programs.
#pragma once

#include <string_view>

/// When first, the first argument, is exactly "--help" or "--version",
/// writes usage and then options (--help), or the program's name and the
/// project's version (--version), to standard output and exits 0; exits
/// with failure_status and a message when standard output cannot take it.
/// Returns for any other argument: the programs know no other long option.
void answer_help_or_version(const char *first, std::string_view usage, std::string_view options,
			    int failure_status);

/// Writes the usage text to standard error, all of it where the writes
/// take it, and exits with status.
[[noreturn]] void exit_with_usage_text(std::string_view usage, int status);
