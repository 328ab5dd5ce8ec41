// Digests against the published test vectors, fed whole and in uneven
// pieces, and the -h names.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "digest.h"

namespace {

// Feeds data in slices of piece bytes, the last one cut to what remains, and returns the digest as
// text. Empty data skips the loop, so begin and end alone must give the digest. piece must not be
// 0, or the loop would never advance.
std::string sum(digest_kind kind, std::string_view data, size_t piece)
{
	digest_state d;
	digest_begin(&d, kind);
	for (size_t at = 0; at < data.size(); at += piece)
		digest_update(&d, data.data() + at, std::min(piece, data.size() - at));
	char hex[DIGEST_HEX_MAX];
	digest_end(&d, hex);
	return hex;
}

TEST(Digest, KnownVectors)
{
	// Must outlive rows, whose data is only a view into it.
	const std::string million(1000000, 'a');
	struct row {
		digest_kind kind;
		std::string_view data, hex;
	} rows[] = {
		{digest_kind::md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
		{digest_kind::md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
		{digest_kind::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{digest_kind::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
		{digest_kind::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
		{digest_kind::sha256, million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
		{digest_kind::sha512, "abc",
		 "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
		 "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
		{digest_kind::none, "abc", ""},
	};
	// For the million bytes, 1 << 20 gives one call, 65536 gives 16 calls with a last slice of
	// 16960 bytes, and 7 makes slices straddle the hash's block boundaries.
	for (const row &r : rows)
		for (size_t piece : {size_t{1} << 20, size_t{7}, size_t{65536}})
			EXPECT_EQ(sum(r.kind, r.data, piece), r.hex) << r.data.substr(0, 8) << " in pieces of " << piece;
}

// The longest text, sha512's 128 digits and the terminator, fills the
// buffer exactly: the byte behind it stays as it was.
TEST(Digest, LongestTextStaysInItsBuffer)
{
	// Two char members leave no padding between them, so a write one byte past hex lands in
	// behind.
	struct {
		char hex[DIGEST_HEX_MAX];
		char behind;
	} area;
	memset(&area, '#', sizeof area);
	digest_state d;
	digest_begin(&d, digest_kind::sha512);
	digest_update(&d, "abc", 3);
	digest_end(&d, area.hex);
	EXPECT_EQ(strlen(area.hex), 128u);
	EXPECT_EQ(area.behind, '#');
}

TEST(Digest, Names)
{
	struct row {
		std::string_view name;
		bool taken;
		digest_kind kind;
		std::string_view keyword;
	} rows[] = {
		{"none", true, digest_kind::none, ""},
		{"md5", true, digest_kind::md5, "md5digest"},
		{"sha1", true, digest_kind::sha1, "sha1digest"},
		{"sha256", true, digest_kind::sha256, "sha256digest"},
		{"sha512", true, digest_kind::sha512, "sha512digest"},
		{"SHA256", false, {}, {}},
		{"sha384", false, {}, {}},
		{"", false, {}, {}},
		{"sha2566", false, {}, {}},
	};
	for (const row &r : rows) {
		// Starts as md5, so a parser that returns true without storing a kind fails on the other
		// accepted rows.
		digest_kind k = digest_kind::md5;
		EXPECT_EQ(parse_digest_name(r.name, &k), r.taken) << r.name;
		if (r.taken) {
			EXPECT_EQ(k, r.kind);
			EXPECT_EQ(digest_keyword(k), r.keyword);
		}
	}
}

} // namespace
