// eraseblk: the command word, the operand count, the number parses and the
// block rule, as check_operands sees an argument vector.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "operands.h"

namespace {

struct operand_case {
	std::vector<const char *> operands; ///< after the program name
	operand_result result;
	int64_t offset = 0;
	uint64_t size = 0;
};

operand_result run(const std::vector<const char *> &operands, erase_range *range)
{
	std::vector<char *> argv{const_cast<char *>("eraseblk")};
	for (const char *s : operands)
		argv.push_back(const_cast<char *>(s));
	int argc = static_cast<int>(argv.size());
	argv.push_back(nullptr);
	return check_operands(argc, argv.data(), range);
}

constexpr uint64_t BLOCK = 131072;

TEST(EraseblkOperands, Table)
{
	using r = operand_result;
	const operand_case cases[] = {
		// Command word and count.
		{{"da0"}, r::usage},
		{{"da0", "Erase", "0", "1"}, r::usage},
		{{"da0", "erase ", "0", "1"}, r::usage},
		{{"da0", "eras", "0", "1"}, r::usage},
		{{"da0", "", "0", "1"}, r::usage},
		{{"da0", "erase"}, r::usage},
		{{"da0", "erase", "0"}, r::usage},
		{{"da0", "erase", "0", "1", "2"}, r::usage},
		// The count is checked before the numbers.
		{{"da0", "erase", "x", "y", "z"}, r::usage},
		// Offsets: decimal, hexadecimal, octal, sign and leading blanks.
		{{"da0", "erase", "4096", "1"}, r::ok, 4096, BLOCK},
		{{"da0", "erase", "0x1000", "1"}, r::ok, 4096, BLOCK},
		{{"da0", "erase", "0X1f", "1"}, r::ok, 31, BLOCK},
		{{"da0", "erase", "010", "1"}, r::ok, 8, BLOCK},
		{{"da0", "erase", "-1", "1"}, r::ok, -1, BLOCK},
		{{"da0", "erase", " \t+7", "1"}, r::ok, 7, BLOCK},
		{{"da0", "erase", "", "1"}, r::ok, 0, BLOCK},
		{{"da0", "erase", "99999999999999999999", "1"}, r::ok, INT64_MAX, BLOCK},
		{{"da0", "erase", "-99999999999999999999", "1"}, r::ok, INT64_MIN, BLOCK},
		// Text after the digits, or no number where one is wanted.
		{{"da0", "erase", "12k", "1"}, r::bad_offset},
		{{"da0", "erase", "1 ", "1"}, r::bad_offset},
		{{"da0", "erase", "08", "1"}, r::bad_offset},
		{{"da0", "erase", "0x", "1"}, r::bad_offset},
		{{"da0", "erase", "x", "1"}, r::bad_offset},
		{{"da0", "erase", "x", "y"}, r::bad_offset},
		{{"da0", "erase", "0", "1m"}, r::bad_size},
		{{"da0", "erase", "0", "0x8000 "}, r::bad_size},
		// The block rule.
		{{"da0", "erase", "0", "0"}, r::ok, 0, 0},
		{{"da0", "erase", "0", ""}, r::ok, 0, 0},
		{{"da0", "erase", "0", "1"}, r::ok, 0, BLOCK},
		{{"da0", "erase", "0", "32767"}, r::ok, 0, 4294836224u},
		{{"da0", "erase", "0", "0x7fff"}, r::ok, 0, 4294836224u},
		{{"da0", "erase", "0", "32768"}, r::ok, 0, 32768},
		{{"da0", "erase", "0", "0x8000"}, r::ok, 0, 32768},
		{{"da0", "erase", "0", "0100000"}, r::ok, 0, 32768},
		{{"da0", "erase", "0", "-1"}, r::ok, 0, UINT64_MAX},
		{{"da0", "erase", "0", "-32767"}, r::ok, 0, static_cast<uint64_t>(-32767)},
		{{"da0", "erase", "0", "99999999999999999999"}, r::ok, 0, INT64_MAX},
	};
	for (const operand_case &c : cases) {
		erase_range range{-42, 42};
		SCOPED_TRACE(::testing::Message() << "operands: " << c.operands.size() << " offset "
			<< (c.operands.size() > 2 ? c.operands[2] : "-") << " size "
			<< (c.operands.size() > 3 ? c.operands[3] : "-"));
		ASSERT_EQ(run(c.operands, &range), c.result);
		if (c.result == operand_result::ok) {
			EXPECT_EQ(range.offset, c.offset);
			EXPECT_EQ(range.size, c.size);
		} else {
			// The record is left alone on every refusal.
			EXPECT_EQ(range.offset, -42);
			EXPECT_EQ(range.size, 42u);
		}
	}
}

// Short vectors, down to none at all, never read past argc.
TEST(EraseblkOperands, ShortVectors)
{
	char name[] = "eraseblk";
	char dev[] = "da0";
	char *argv[] = {name, dev, nullptr};
	erase_range range{};
	EXPECT_EQ(check_operands(0, argv, &range), operand_result::usage);
	EXPECT_EQ(check_operands(1, argv, &range), operand_result::usage);
	EXPECT_EQ(check_operands(2, argv, &range), operand_result::usage);
}

} // namespace
