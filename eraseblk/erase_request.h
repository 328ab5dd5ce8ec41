// The erase request of a block-erasable storage device: the record handed to
// the driver, the device-control code that carries it, and the request that
// each kind of Linux device takes in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>
#include <sys/types.h>

/// The range to erase, handed to the driver by address with ERASE_REQUEST:
/// 16 bytes in native byte order, no padding.
struct erase_range {
	int64_t offset; ///< start of the range on the device, in bytes
	uint64_t size;  ///< length of the range in bytes
};

static_assert(sizeof(erase_range) == 16, "erase_range must be 16 bytes");
static_assert(offsetof(erase_range, offset) == 0, "offset must lie at byte 0");
static_assert(offsetof(erase_range, size) == 8, "size must lie at byte 8");

/// Erase the range given by an erase_range record: written to the driver,
/// group 'I', number 1.
inline constexpr unsigned long ERASE_REQUEST = _IOW('I', 1, erase_range);

// The code spelled out field by field in Linux's layout (direction, 14-bit
// size, group and number at their shifts), so that a macro that encodes
// otherwise is caught here and not by the driver.
inline constexpr unsigned long ERASE_REQUEST_LAYOUT = (static_cast<unsigned long>(_IOC_WRITE) << _IOC_DIRSHIFT) |
	(16ul << _IOC_SIZESHIFT) | (static_cast<unsigned long>('I') << _IOC_TYPESHIFT) | (1ul << _IOC_NRSHIFT);
static_assert(ERASE_REQUEST == ERASE_REQUEST_LAYOUT, "ERASE_REQUEST does not follow the system's layout");
// Where the write direction is bit 30 (x86, arm, riscv ...): 0x40104901.
static_assert(_IOC_WRITE != 1u || _IOC_DIRSHIFT != 30 || ERASE_REQUEST == 0x40104901ul,
	"ERASE_REQUEST must be 0x40104901");

/// The kinds of device that eraseblk serves, each with a request of its own.
enum class erase_device {
	block, ///< a block device: BLKDISCARD with {offset, size}
	flash, ///< a flash (MTD) character device: MEMERASE64 with {offset, size}
	other, ///< anything else: ERASE_REQUEST with the erase_range record
};

/// The character major of flash (MTD) devices.
inline constexpr unsigned int FLASH_CHAR_MAJOR = 90;

/// The kind of device that a file status (st_mode, st_rdev) describes.
erase_device erase_device_of(mode_t mode, dev_t rdev);

/// Sends the one request that kind takes, carrying range, on fd; no other
/// request is sent before or after. Returns what ioctl returns: a negative
/// result with errno set is the driver's refusal.
int erase_request(int fd, erase_device kind, const erase_range &range);
