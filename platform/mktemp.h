// Temporary files with short templates.
#pragma once

/// Replaces the trailing X characters of path (any number, also none) with
/// characters drawn from [A-Za-z0-9] and creates that file with
/// O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC and mode 0600, trying new
/// characters while the name exists. Returns the descriptor, or -1 with errno
/// (the name then as last tried).
int mkstemp_short(char *path);
