// Fuzz target of the mode parser. The first two bytes of the input give the
// file-creation mask, the rest is the mode text (up to a NUL byte).
// Checked: the mask is left as it was; a refused mode sets EINVAL (or
// ENOMEM); getmode keeps the file type of its base and yields no bit above
// 07777 for any base; an octal text means exactly its value (up to 07777)
// or is refused; and a list of symbolic clauses "A,B" acts as A followed by B.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "fuzz_check.h"
#include "setmode.h"

namespace {

constexpr size_t MAX_TEXT = 256;

// Parses text under the current mask, checking that the mask stays.
void *parse(const char *text)
{
	mode_t mask = umask(0);
	umask(mask);
	errno = 0;
	void *set = setmode(text);
	int e = errno;
	mode_t after = umask(mask);
	FUZZ_CHECK(after == mask);
	if (set == nullptr)
		FUZZ_CHECK(e == EINVAL || e == ENOMEM);
	return set;
}

// The value of a text made only of octal digits, saturated above 07777;
// -1 when the text is empty or holds anything else.
long octal_value(const char *text)
{
	if (*text == '\0')
		return -1;
	long v = 0;
	for (const char *p = text; *p != '\0'; p++) {
		if (*p < '0' || *p > '7')
			return -1;
		v = v * 8 + (*p - '0');
		if (v > 07777)
			v = 010000;
	}
	return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size - 2 > MAX_TEXT)
		return 0;
	mode_t mask = static_cast<mode_t>((data[0] | data[1] << 8) & 0777);
	char text[MAX_TEXT + 1];
	memcpy(text, data + 2, size - 2);
	text[size - 2] = '\0';

	mode_t saved = umask(mask);
	void *set = parse(text);

	const mode_t bases[] = {
		0, 0777, 07777, S_IFREG | 0644, S_IFDIR, S_IFDIR | 07777, S_IFREG | 04711,
		static_cast<mode_t>(S_IFDIR | ((data[0] << 4 | data[1]) & 07777)),
	};
	if (set != nullptr) {
		for (mode_t base : bases) {
			mode_t m = getmode(set, base);
			FUZZ_CHECK((m & S_IFMT) == (base & S_IFMT));
			FUZZ_CHECK((m & ~(S_IFMT | 07777)) == 0);
		}
	}

	long octal = octal_value(text);
	if (octal > 07777)
		FUZZ_CHECK(set == nullptr);
	else if (octal >= 0) {
		FUZZ_CHECK(set != nullptr);
		FUZZ_CHECK(getmode(set, 0) == static_cast<mode_t>(octal));
		FUZZ_CHECK(getmode(set, S_IFREG) == (S_IFREG | static_cast<mode_t>(octal)));
	}

	// Two symbolic clause lists joined by a comma act one after the other.
	if (char *comma = strchr(text, ','); comma != nullptr && text[0] != ',' &&
	    !(text[0] >= '0' && text[0] <= '9') && !(comma[1] >= '0' && comma[1] <= '9')) {
		*comma = '\0';
		void *first = parse(text);
		void *second = parse(comma + 1);
		*comma = ',';
		if (first != nullptr && second != nullptr) {
			FUZZ_CHECK(set != nullptr);
			for (mode_t base : bases)
				FUZZ_CHECK(getmode(set, base) == getmode(second, getmode(first, base)));
		}
		free(first);
		free(second);
	}

	free(set);
	umask(saved);
	return 0;
}
