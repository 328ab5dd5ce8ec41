// The file systems whose files may be mapped, by the magic number that
// fstatfs gives.
#include "fs_mapping.h"

#include <linux/magic.h>
#include <sys/vfs.h>

namespace {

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
