// Opening a file that must be a regular one, in a directory that another
// user may write: the pidfiles and the logs of the programs.
#pragma once

#include <sys/types.h>

/// Opens name in dir_fd (AT_FDCWD for the working directory) with flags
/// (O_RDWR or O_WRONLY, O_APPEND as wanted), creating it with mode when it is
/// missing: first exclusively, so that a file made here is ours, then, when
/// something is there already, without creating. A symbolic link is never
/// followed (ELOOP); a directory gives EISDIR; any other file that is not a
/// regular one is refused with EFTYPE, without blocking the open or becoming
/// the controlling terminal. created tells whether the file was made here.
/// Returns the descriptor, close-on-exec and blocking, or -1 with errno.
int open_regular_at(int dir_fd, const char *name, int flags, mode_t mode, bool *created);
