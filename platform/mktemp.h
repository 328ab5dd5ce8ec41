// Temporary files with short templates, made in a directory held open.
#pragma once

#include <sys/types.h>

/// Replaces the trailing X characters of name (any number, also none) with
/// characters drawn from [A-Za-z0-9] and creates that file in dir_fd with
/// O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC and mode 0600, trying new
/// characters while the name exists. Returns the descriptor, or -1 with errno
/// (the name then as last tried). The tries are bounded by the number of
/// names the X characters allow: without any X the name is tried once, and
/// EEXIST is the answer when every try found its name taken.
int mkstemp_short_at(int dir_fd, char *name);

/// Makes a hard link of existing in dir_fd (a symbolic link itself, not
/// what it points to) under name in dir_fd, its trailing X characters
/// chosen as by mkstemp_short_at. 0, or -1 with errno (the name then as
/// last tried).
int link_short_at(int dir_fd, const char *existing, char *name);

/// Makes a symbolic link holding contents under name in dir_fd, its
/// trailing X characters chosen as by mkstemp_short_at. 0, or -1 with errno.
int symlink_short_at(const char *contents, int dir_fd, char *name);

/// Makes a hard link of the file open on fd (of any open mode, O_PATH too)
/// under name in dir_fd, its trailing X characters chosen as by
/// mkstemp_short_at: the very file opened, whatever its name leads to
/// meanwhile. 0, or -1 with errno.
int link_fd_short_at(int fd, int dir_fd, char *name);

/// Makes a directory of the given mode under name in dir_fd, its trailing X
/// characters chosen as by mkstemp_short_at. 0, or -1 with errno.
int mkdtemp_short_at(int dir_fd, char *name, mode_t mode);
