// Which file systems let their files be read through a memory mapping.
#pragma once

/// true when the file system holding fd is one whose files may be read
/// through a memory mapping: the local disk file systems (ext2/3/4, xfs,
/// btrfs) and iso9660. false for every other one, and when fstatfs fails.
bool fs_allows_mapping(int fd);
