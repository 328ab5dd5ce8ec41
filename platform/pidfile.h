// Pidfiles: pidfile_open, pidfile_write, pidfile_remove.
#pragma once

#include <sys/types.h>

/// An open pidfile, locked by the process that opened it and by every
/// process that inherited it across fork.
struct pidfh;

/// Opens or creates the file at path with mode (less the umask), close-on-exec,
/// and takes an exclusive flock without waiting. A symbolic link at path is
/// not followed (ELOOP); a directory fails with EISDIR, any other file that
/// is not a regular one with EFTYPE. Once held, an existing file is given
/// mode through its descriptor (where the caller may change it). Also keeps a descriptor of
/// the file's directory, close-on-exec, so that pidfile_remove finds the file
/// wherever the working directory has moved. Neither descriptor is one of the
/// standard three, even when the caller started with them closed. Returns the handle, or null with
/// errno set: EEXIST when another process holds the lock, *pidptr (when not
/// null) then carrying the id read from the file, or -1 when the file stayed
/// empty for about half a second.
pidfh *pidfile_open(const char *path, mode_t mode, pid_t *pidptr);

/// Replaces the file's contents with the calling process's id in decimal and
/// a newline. Works through a handle inherited across fork. Does nothing
/// without a handle. 0, or -1 with errno.
int pidfile_write(pidfh *pfh);

/// Unlinks the pidfile (relative to the directory kept at open, and only while
/// that name still refers to the file that was opened), closes its
/// descriptors, ending this process's hold, and frees the handle. Does nothing
/// without a handle. 0, or -1 with errno when the file was not removed.
int pidfile_remove(pidfh *pfh);
