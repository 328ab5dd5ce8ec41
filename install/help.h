// install --help and --version.
#pragma once

/// Writes the help (the usage text, then one line per option) or the program
/// name and version to standard output and exits 0 when first, the first
/// argument, is exactly "--help" or "--version"; returns otherwise. Option
/// parsing knows no long options: any other one stays a usage error.
void answer_help_or_version(const char *first);
