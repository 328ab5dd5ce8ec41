// File-system type names from the magic number that fstatfs gives.
#include "fstypename.h"

#include <cstring>
#include <linux/magic.h>
#include <string_view>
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

struct fs_class {
	std::string_view name;
	const char *cls;
};

// The local disk file systems stand for "ufs", iso9660 for "cd9660".
constexpr fs_class fs_classes[] = {
	{"ext4", "ufs"},
	{"xfs", "ufs"},
	{"btrfs", "ufs"},
	{"iso9660", "cd9660"},
};

} // namespace

int fstypename(int fd, char (&name)[MFSNAMELEN])
{
	struct statfs sf;
	if (fstatfs(fd, &sf) != 0)
		return -1;
	// f_type is signed on some architectures; the magic numbers are 32-bit.
	auto magic = static_cast<unsigned long>(static_cast<unsigned int>(sf.f_type));
	const char *found = "unknown";
	for (const auto &f : fs_names)
		if (f.magic == magic)
			found = f.name;
	strncpy(name, found, MFSNAMELEN - 1);
	name[MFSNAMELEN - 1] = '\0';
	return 0;
}

const char *fstype_class(const char *name)
{
	for (const auto &c : fs_classes)
		if (c.name == name)
			return c.cls;
	return name;
}
