// The -l letters: each kind, the combinations m allows, and the refusals.
#include <gtest/gtest.h>

#include "link_flags.h"

namespace {

// Checks how a string of link letters becomes one link_kind or a refusal. Tables drive
// parse_link_flags, which answers through its result and two out parameters: the kind, compared
// only when the result is ok, and the offending letter, compared only for unknown_letter. Order
// does not matter in the accepted pairs (mr and rm agree), and a doubled s is no conflict.
TEST(LinkFlags, Kinds)
{
	struct row {
		const char *text;
		link_flags_result result;
		link_kind kind;
	} rows[] = {
		{"h", link_flags_result::ok, link_kind::hard},
		{"s", link_flags_result::ok, link_kind::symbolic},
		{"a", link_flags_result::ok, link_kind::absolute},
		{"r", link_flags_result::ok, link_kind::relative},
		{"m", link_flags_result::ok, link_kind::mixed_absolute},
		{"mr", link_flags_result::ok, link_kind::mixed_relative},
		{"rm", link_flags_result::ok, link_kind::mixed_relative},
		{"ma", link_flags_result::ok, link_kind::mixed_absolute},
		{"hm", link_flags_result::ok, link_kind::mixed_absolute},
		{"ss", link_flags_result::ok, link_kind::symbolic},
		{"", link_flags_result::empty, {}},
		{"hs", link_flags_result::conflict, {}},
		{"hr", link_flags_result::conflict, {}},
		{"sa", link_flags_result::conflict, {}},
		{"ar", link_flags_result::conflict, {}},
		{"ms", link_flags_result::conflict, {}},
		{"mar", link_flags_result::conflict, {}},
	};
	for (const row &r : rows) {
		link_kind k = link_kind::hard;
		char bad = 0;
		EXPECT_EQ(parse_link_flags(r.text, &k, &bad), r.result) << r.text;
		if (r.result == link_flags_result::ok) {
			EXPECT_EQ(k, r.kind) << r.text;
		}
	}
}

TEST(LinkFlags, NamesTheUnknownLetter)
{
	struct row {
		const char *text;
		char bad;
	} rows[] = {{"x", 'x'}, {"hx", 'x'}, {"H", 'H'}, {"s,a", ','}, {"m r", ' '}, {"-s", '-'}};
	// A comma or a space does not separate letters: s,a reports the comma, although s alone is
	// valid and stands first.
	for (const row &r : rows) {
		link_kind k;
		char bad = 0;
		EXPECT_EQ(parse_link_flags(r.text, &k, &bad), link_flags_result::unknown_letter) << r.text;
		EXPECT_EQ(bad, r.bad) << r.text;
	}
}

} // namespace
