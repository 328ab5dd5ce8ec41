// install: the usage text, and the lines of --help behind it.
#pragma once

#include <string_view>

/// Writes the usage text to standard error and exits with status 64.
[[noreturn]] void exit_with_usage();

/// The usage text that exit_with_usage writes.
std::string_view usage_text();

/// What --help prints behind the usage text: one line per option.
std::string_view option_lines();
