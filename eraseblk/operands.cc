// eraseblk: the command word, the operand count, and the offset and size.
#include "operands.h"

#include <cstdlib>
#include <cstring>

namespace {

// The range record holds 64-bit numbers, and strtol must give them whole.
static_assert(sizeof(long) == sizeof(int64_t), "long must be 64 bits");

// Parses text as strtol does with base 0; false when the parse stops short
// of the end of the text.
bool parse_number(const char *text, long *value)
{
	char *end;
	*value = strtol(text, &end, 0);
	return *end == '\0';
}

} // namespace

operand_result check_operands(int argc, char *const *argv, erase_range *range)
{
	if (argc < 3 || strcmp(argv[2], "erase") != 0)
		return operand_result::usage;
	if (argc != 5)
		return operand_result::usage;

	long offset;
	if (!parse_number(argv[3], &offset))
		return operand_result::bad_offset;
	long size;
	if (!parse_number(argv[4], &size))
		return operand_result::bad_size;

	// Small sizes count erase blocks; a negative size, taken as unsigned,
	// is far above the limit and counts bytes.
	uint64_t bytes = static_cast<uint64_t>(size);
	if (bytes <= ERASE_BLOCK_LIMIT)
		bytes *= ERASE_BLOCK_SIZE;

	range->offset = offset;
	range->size = bytes;
	return operand_result::ok;
}
