// parse_id: decimal ids that fit in 32 bits, and the refusals with status 67.
#include <gtest/gtest.h>

#include "diagnostics.h"
#include "install.h"

namespace {

TEST(ParseId, DecimalIdsOf32Bits)
{
	EXPECT_EQ(parse_id("0", "user"), 0u);
	EXPECT_EQ(parse_id("1000", "user"), 1000u);
	EXPECT_EQ(parse_id("4294967294", "group"), 4294967294u);
	EXPECT_EQ(parse_id("4294967295", "group"), ID_NOT_GIVEN);
}

TEST(ParseIdDeathTest, RefusedWithStatus67)
{
	setprogname("install");
	struct row {
		const char *text, *kind, *message;
	} rows[] = {
		{"12x", "user", "^install: unknown user 12x\n$"},
		{"x", "group", "^install: unknown group x\n$"},
		{"", "user", "^install: unknown user \n$"},
		{"4294967296", "user", "^install: 4294967296: Numerical result out of range\n$"},
		{"99999999999999999999", "group", "^install: 99999999999999999999: Numerical result out of range\n$"},
		// A minus sign makes no number: strtoul would negate it into an id.
		{"-1", "user", "^install: unknown user -1\n$"},
		{"-0", "user", "^install: unknown user -0\n$"},
		{"-18446744073709551615", "user", "^install: unknown user -18446744073709551615\n$"},
		{" -5", "group", "^install: unknown group  -5\n$"},
		// Nor does a plus sign or a blank: only an operand that begins
		// with a digit is one.
		{"+0", "user", "^install: unknown user \\+0\n$"},
		{"+1", "group", "^install: unknown group \\+1\n$"},
		{" +1", "user", "^install: unknown user  \\+1\n$"},
		{" 0", "user", "^install: unknown user  0\n$"},
		{"\t1", "group", "^install: unknown group \t1\n$"},
	};
	for (const row &r : rows)
		EXPECT_EXIT(parse_id(r.text, r.kind), ::testing::ExitedWithCode(67), r.message) << r.text;
}

} // namespace
