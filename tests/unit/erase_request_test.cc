// The kind of device that decides eraseblk's request, from a file status.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "erase_request.h"

namespace {

TEST(EraseDevice, KindFromModeAndDeviceNumber)
{
	struct row {
		mode_t mode;
		dev_t rdev;
		erase_device kind;
	};
	using k = erase_device;
	const row rows[] = {
		{S_IFBLK | 0660, makedev(7, 0), k::block},   // a loop device
		{S_IFBLK | 0660, makedev(31, 0), k::block},  // a flash partition's block device
		{S_IFBLK | 0660, makedev(90, 0), k::block},  // block major 90 is no flash device
		{S_IFCHR | 0600, makedev(90, 0), k::flash},  // /dev/mtd0
		{S_IFCHR | 0600, makedev(90, 1), k::flash},  // /dev/mtd0ro: its open refuses writing
		{S_IFCHR | 0666, makedev(1, 3), k::other},   // /dev/null
		{S_IFCHR | 0600, makedev(10, 90), k::other}, // minor 90 is not major 90
		{S_IFREG | 0600, makedev(90, 0), k::other},  // a regular file has no device number
		{S_IFDIR | 0755, 0, k::other},
		{S_IFIFO | 0600, 0, k::other},
	};
	for (const row &r : rows)
		EXPECT_EQ(erase_device_of(r.mode, r.rdev), r.kind)
			<< std::oct << "mode " << r.mode << std::dec << " major " << major(r.rdev) << " minor "
			<< minor(r.rdev);
}

} // namespace
