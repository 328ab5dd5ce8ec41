// Fuzz target of the file-flags parser, on the input as one text (up to a
// NUL byte). Checked against a plain reading of the list: the result and
// the sets; the position left lies within the text, at its end on success
// and at the start of the failing word otherwise; the sets hold only the
// five known bits, a flag never in both; a null clear set changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fileflags.h"
#include "fuzz_check.h"

namespace {

constexpr size_t MAX_TEXT = 512;
constexpr unsigned long KNOWN = UF_NODUMP | UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

struct name_bit {
	std::string_view name;
	unsigned long bit;
};

constexpr name_bit names[] = {
	{"nodump", UF_NODUMP}, {"uchg", UF_IMMUTABLE}, {"uchange", UF_IMMUTABLE},
	{"uimmutable", UF_IMMUTABLE}, {"schg", SF_IMMUTABLE}, {"schange", SF_IMMUTABLE},
	{"simmutable", SF_IMMUTABLE}, {"uappnd", UF_APPEND}, {"uappend", UF_APPEND},
	{"sappnd", SF_APPEND}, {"sappend", SF_APPEND},
};

// The bit of a word, *negated for "dump" and the "no" forms; 0 if unknown.
unsigned long word_bit(std::string_view w, bool *negated)
{
	for (const auto &n : names) {
		*negated = false;
		if (w == n.name)
			return n.bit;
		*negated = true;
		if (n.name == "nodump" ? w == "dump" : (w.starts_with("no") && w.substr(2) == n.name))
			return n.bit;
	}
	return 0;
}

// The reference reading: the offset of the first unknown word, or -1, and
// the sets of the words before it (a later word overrides an earlier one).
long reference(std::string_view text, unsigned long *set, unsigned long *clr)
{
	*set = *clr = 0;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find(',', start);
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view w = text.substr(start, end - start);
		if (!w.empty()) {
			bool negated;
			unsigned long bit = word_bit(w, &negated);
			if (bit == 0)
				return static_cast<long>(start);
			if (negated) {
				*clr |= bit;
				*set &= ~bit;
			} else {
				*set |= bit;
				*clr &= ~bit;
			}
		}
		start = end + 1;
	}
	return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > MAX_TEXT)
		return 0;
	char text[MAX_TEXT + 1];
	if (size > 0)
		memcpy(text, data, size);
	text[size] = '\0';
	size_t len = strlen(text);

	char *p = text;
	unsigned long set = ~0ul, clr = ~0ul;
	int r = strtofflags(&p, &set, &clr);
	FUZZ_CHECK(r == 0 || r == 1);
	FUZZ_CHECK(p >= text && p <= text + len);
	FUZZ_CHECK((set & ~KNOWN) == 0 && (clr & ~KNOWN) == 0);
	FUZZ_CHECK((set & clr) == 0);
	FUZZ_CHECK(strlen(text) == len); // the text is read, not cut up

	unsigned long want_set, want_clr;
	long bad = reference(std::string_view(text, len), &want_set, &want_clr);
	if (bad < 0) {
		FUZZ_CHECK(r == 0);
		FUZZ_CHECK(p == text + len);
		FUZZ_CHECK(set == want_set && clr == want_clr);
	} else {
		FUZZ_CHECK(r == 1);
		FUZZ_CHECK(p == text + bad);
		FUZZ_CHECK(p == text || p[-1] == ',');
		FUZZ_CHECK(*p != ',' && *p != '\0');
	}

	char *q = text;
	unsigned long set2 = ~0ul;
	FUZZ_CHECK(strtofflags(&q, &set2, nullptr) == r);
	FUZZ_CHECK(q == p);
	if (r == 0)
		FUZZ_CHECK(set2 == set);
	return 0;
}
