// The kernel's /proc, through which a descriptor's file is reached again
// (opened for reading, linked, given a mode, its path read) by its
// /proc/self/fd entry, which names the inode itself.
#pragma once

/// An O_PATH descriptor of /proc where it is the kernel's proc file system,
/// else -1: in a chroot /proc may be a directory that another user fills
/// with links, or renames and replaces by one. Looked at through the
/// descriptor, so that the /proc used is the one checked. The caller closes
/// it.
int open_kernel_proc();

/// The name of fd's entry below the descriptor of open_kernel_proc
/// ("self/fd/N"), into out.
void proc_fd_entry(int fd, char (&out)[32]);
