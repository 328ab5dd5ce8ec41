// File-system type names from the magic number that fstatfs gives.
#include "fstypename.h"

#include <cstring>
#include <linux/magic.h>
#include <sys/vfs.h>

namespace {

struct fs_name {
	unsigned long magic;
	const char *name;
};

constexpr fs_name fs_names[] = {
	{EXT4_SUPER_MAGIC, "ext4"}, // ext2 and ext3 share it
	{XFS_SUPER_MAGIC, "xfs"},
	{BTRFS_SUPER_MAGIC, "btrfs"},
	{TMPFS_MAGIC, "tmpfs"},
	{ISOFS_SUPER_MAGIC, "iso9660"},
	{NFS_SUPER_MAGIC, "nfs"},
	{FUSE_SUPER_MAGIC, "fuse"},
	{OVERLAYFS_SUPER_MAGIC, "overlay"},
};

// The file systems whose files may be mapped for copying and comparing.
constexpr unsigned long mappable[] = {
	EXT4_SUPER_MAGIC, XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, ISOFS_SUPER_MAGIC,
};

// f_type is signed on some architectures; the magic numbers are 32-bit.
unsigned long magic_of(const struct statfs &sf)
{
	return static_cast<unsigned long>(static_cast<unsigned int>(sf.f_type));
}

} // namespace

int fstypename(int fd, char (&name)[MFSNAMELEN])
{
	struct statfs sf;
	if (fstatfs(fd, &sf) != 0)
		return -1;
	unsigned long magic = magic_of(sf);
	const char *found = "unknown";
	for (const auto &f : fs_names)
		if (f.magic == magic)
			found = f.name;
	strncpy(name, found, MFSNAMELEN - 1);
	name[MFSNAMELEN - 1] = '\0';
	return 0;
}

bool fs_allows_mapping(int fd)
{
	struct statfs sf;
	if (fstatfs(fd, &sf) != 0)
		return false;
	for (unsigned long m : mappable)
		if (m == magic_of(sf))
			return true;
	return false;
}
