// File-system type names.
#pragma once

#include <cstddef>

/// Length of a type name buffer, terminator included.
inline constexpr size_t MFSNAMELEN = 16;

/// Writes into name the type name of the file system holding fd: "ext4"
/// (also for ext2 and ext3), "xfs", "btrfs", "tmpfs", "iso9660", "nfs",
/// "fuse", "overlay", or "unknown". 0, or -1 with errno when fstatfs fails.
int fstypename(int fd, char (&name)[MFSNAMELEN]);

/// The name a file system goes by in the rule of which ones may be read
/// through a memory mapping: "ufs" for the local disk file systems (ext4,
/// xfs, btrfs), "cd9660" for iso9660, the name itself otherwise.
const char *fstype_class(const char *name);
