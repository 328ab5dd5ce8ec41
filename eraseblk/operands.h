// eraseblk: the checks and parses of the operands that follow the device.
#pragma once

#include <cstdint>

#include "erase_request.h"

/// Bytes in one erase block.
inline constexpr uint64_t ERASE_BLOCK_SIZE = uint64_t{1} << 17;

/// The largest size operand that still counts erase blocks; any larger value
/// counts bytes.
inline constexpr uint64_t ERASE_BLOCK_LIMIT = 32767;

/// What check_operands found.
enum class operand_result {
	ok,         ///< the range is filled in
	usage,      ///< the command word or the number of operands is wrong
	bad_offset, ///< the offset operand (argv[3]) is not wholly a number
	bad_size,   ///< the size operand (argv[4]) is not wholly a number
};

/// Checks the command line that main received (argv[0] the program name,
/// argv[1] the device, which is not looked at) in this order: argv[2] must be
/// exactly "erase", argc must be 5, argv[3] and argv[4] must each be wholly
/// consumed by strtol with base 0 (an empty text counts as 0; overflow gives
/// the limit strtol gives). A size of at most ERASE_BLOCK_LIMIT, taken as
/// unsigned, is multiplied by ERASE_BLOCK_SIZE. Fills *range only on ok.
/// Never prints or exits; reads no argv entry at or beyond argc.
operand_result check_operands(int argc, char *const *argv, erase_range *range);
