// File-system type names.
#pragma once

#include <cstddef>

/// Length of a type name buffer, terminator included.
inline constexpr size_t MFSNAMELEN = 16;

/// Writes into name the type name of the file system holding fd: "ext4"
/// (also for ext2 and ext3), "xfs", "btrfs", "tmpfs", "iso9660", "nfs",
/// "fuse", "overlay", or "unknown". 0, or -1 with errno when fstatfs fails.
int fstypename(int fd, char (&name)[MFSNAMELEN]);

/// true when the file system holding fd is one whose files may be read
/// through a memory mapping: the local disk file systems (ext2/3/4, xfs,
/// btrfs) and iso9660. false for every other one, and when fstatfs fails.
bool fs_allows_mapping(int fd);
