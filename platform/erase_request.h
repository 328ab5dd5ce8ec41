// The erase request of a block-erasable storage device: the record handed to
// the driver and the device-control code that carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>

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
