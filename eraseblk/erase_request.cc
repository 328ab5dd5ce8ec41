// The erase request in the form each kind of Linux device takes: a discard
// on block devices, an erase on flash (MTD) devices, and the erase request
// itself on any other device.
#include "erase_request.h"

#include <linux/fs.h>
#include <linux/major.h>
#include <mtd/mtd-abi.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

static_assert(FLASH_CHAR_MAJOR == MTD_CHAR_MAJOR, "flash devices have another character major");
static_assert(sizeof(erase_info_user64) == 16 && offsetof(erase_info_user64, start) == 0 &&
		offsetof(erase_info_user64, length) == 8,
	"MEMERASE64 takes {start, length} as two 64-bit numbers");

erase_device erase_device_of(mode_t mode, dev_t rdev)
{
	if (S_ISBLK(mode))
		return erase_device::block;
	if (S_ISCHR(mode) && major(rdev) == FLASH_CHAR_MAJOR)
		return erase_device::flash;
	return erase_device::other;
}

int erase_request(int fd, erase_device kind, const erase_range &range)
{
	// The offset goes to the kernel as the same 64 bits, taken as unsigned:
	// a negative one lies far past the end and is refused there.
	const uint64_t start = static_cast<uint64_t>(range.offset);
	switch (kind) {
	case erase_device::block: {
		uint64_t discard[2] = {start, range.size};
		return ioctl(fd, BLKDISCARD, discard);
	}
	case erase_device::flash: {
		erase_info_user64 erase{start, range.size};
		return ioctl(fd, MEMERASE64, &erase);
	}
	case erase_device::other:
		break;
	}
	return ioctl(fd, ERASE_REQUEST, &range);
}
