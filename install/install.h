// install: the command line, parsed into the settings record.
#pragma once

#include <cstdint>

#include "settings.h"

struct run_held;

/// Parses the options and operands, applies DONTSTRIP and the rules between
/// options, and resolves the owner and group into ids. Ends the process on
/// every failure (statuses 64 and 67), before any file is touched. What
/// that opens or resolves (-N's files, -D's directory) goes into held.
install_settings parse_command_line(int argc, char *argv[], run_held &held);

/// Turns a decimal owner or group operand into an id, or exits with status
/// 67. kind ("user" or "group") serves the message only. Only an operand
/// that begins with a digit is a number: a sign or a blank makes none.
uint32_t parse_id(const char *text, const char *kind);
