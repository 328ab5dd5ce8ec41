// Mode parsing: octal modes and the symbolic grammar of chmod(1).
#pragma once

#include <sys/types.h>

/// Parses an octal or symbolic mode ("644", "u+rwx,go=rx", "a-w", "g=u" ...).
/// Clauses without a "who" part are limited by the file-creation mask, as
/// chmod(1) does. Returns a parsed form to be given to getmode and released
/// with free, or null for a bad mode (errno EINVAL) or lack of memory.
void *setmode(const char *mode_str);

/// Applies a parsed mode to the mode base and returns the result: base with
/// its permission, set-id and sticky bits changed as the mode says (the
/// file-type bits of base stay; "X" counts a directory base as executable).
mode_t getmode(const void *set, mode_t base);
