// Fuzz target of the log's escapes and records. The input, cut in thirds,
// is a path, tags and link contents. Checked: the whole input, encoded,
// decodes back to itself and holds only printable characters other
// than the blank and the characters the format gives a meaning; a record is
// one line of blank-separated words whose first is the encoded path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "mtree.h"

namespace {

constexpr size_t MAX_INPUT = 3 * 4096;

bool plain(unsigned char c)
{
	return c > ' ' && c < 0x7f && strchr("\\#=*?[", c) == nullptr;
}

// Decodes encoded into out; the length, or -1 for a malformed escape.
ptrdiff_t decode(std::string_view encoded, char *out)
{
	size_t at = 0;
	for (size_t i = 0; i < encoded.size(); i++) {
		unsigned char c = static_cast<unsigned char>(encoded[i]);
		FUZZ_CHECK(c == '\\' || plain(c));
		if (c != '\\') {
			out[at++] = static_cast<char>(c);
			continue;
		}
		if (encoded.size() - i < 4)
			return -1;
		unsigned v = 0;
		for (size_t k = 1; k <= 3; k++) {
			char d = encoded[i + k];
			if (d < '0' || d > '7')
				return -1;
			v = v * 8 + static_cast<unsigned>(d - '0');
		}
		FUZZ_CHECK(v <= 0xff && !plain(static_cast<unsigned char>(v)));
		out[at++] = static_cast<char>(v);
		i += 3;
	}
	return static_cast<ptrdiff_t>(at);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > MAX_INPUT)
		return 0;
	std::string_view in(reinterpret_cast<const char *>(data), size);

	static char encoded[4 * MAX_INPUT], decoded[MAX_INPUT];
	ptrdiff_t n = mtree_encode(in, encoded);
	FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) <= 4 * size);
	ptrdiff_t m = decode(std::string_view(encoded, static_cast<size_t>(n)), decoded);
	FUZZ_CHECK(m == static_cast<ptrdiff_t>(size));
	FUZZ_CHECK(size == 0 || memcmp(decoded, in.data(), size) == 0);
	// One byte too few never fits.
	if (n > 0)
		FUZZ_CHECK(mtree_encode(in, std::span<char>(encoded, static_cast<size_t>(n) - 1)) == -1);

	size_t third = size / 3;
	log_record r{.path = in.substr(0, third), .type = static_cast<entry_type>(size % 3), .uname = "root",
		     .gname = "wheel", .mode = static_cast<uint32_t>(size), .size = static_cast<int64_t>(size), .tags = in.substr(third, third),
		     .link = in.substr(2 * third)};
	static char line[MTREE_RECORD_MAX];
	ptrdiff_t len = format_record(r, line);
	FUZZ_CHECK(len > 0 && line[len - 1] == '\n');
	std::string_view text(line, static_cast<size_t>(len) - 1);
	FUZZ_CHECK(text.find('\n') == std::string_view::npos);
	std::string_view first = text.substr(0, text.find(' '));
	if (r.path.empty())
		FUZZ_CHECK(first == ".");
	else {
		FUZZ_CHECK(first.starts_with("./"));
		FUZZ_CHECK(decode(first.substr(2), decoded) == static_cast<ptrdiff_t>(r.path.size()));
		FUZZ_CHECK(memcmp(decoded, r.path.data(), r.path.size()) == 0);
	}
	// Every word after the path is keyword=value with a plain keyword.
	for (size_t at = first.size(); at < text.size();) {
		FUZZ_CHECK(text[at] == ' ');
		size_t end = text.find(' ', at + 1);
		std::string_view word = text.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
		size_t eq = word.find('=');
		FUZZ_CHECK(eq != std::string_view::npos && eq > 0);
		FUZZ_CHECK(word.find('=', eq + 1) == std::string_view::npos);
		at = end == std::string_view::npos ? text.size() : end;
	}
	return 0;
}
