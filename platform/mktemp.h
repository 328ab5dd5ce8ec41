// Temporary files with short templates.
#pragma once

/// Replaces the trailing X characters of path (any number, also none) with
/// characters drawn from [A-Za-z0-9] and creates that file with
/// O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC and mode 0600, trying new
/// characters while the name exists. Returns the descriptor, or -1 with errno
/// (the name then as last tried). The tries are bounded by the number of
/// names the X characters allow: without any X the name is tried once, and
/// EEXIST is the answer when every try found its name taken.
int mkstemp_short(char *path);

/// Makes a hard link of existing (a symbolic link itself, not what it
/// points to) under path, its trailing X characters chosen as by
/// mkstemp_short. 0, or -1 with errno (the name then as last tried).
int link_short(const char *existing, char *path);

/// Makes a symbolic link holding contents under path, its trailing X
/// characters chosen as by mkstemp_short. 0, or -1 with errno.
int symlink_short(const char *contents, char *path);

/// Makes a hard link of the file open on fd (of any open mode, O_PATH too)
/// under path, its trailing X characters chosen as by mkstemp_short: the
/// very file opened, whatever its name leads to meanwhile. 0, or -1 with
/// errno.
int link_fd_short(int fd, char *path);
