// The flag-name parser: a comma-separated list of flag names.
#include <string_view>

#include "fileflags.h"

namespace {

struct flag_name {
	std::string_view name;
	unsigned long bit;
};

constexpr flag_name flag_names[] = {
	{"nodump", UF_NODUMP},
	{"uchg", UF_IMMUTABLE},
	{"uchange", UF_IMMUTABLE},
	{"uimmutable", UF_IMMUTABLE},
	{"schg", SF_IMMUTABLE},
	{"schange", SF_IMMUTABLE},
	{"simmutable", SF_IMMUTABLE},
	{"uappnd", UF_APPEND},
	{"uappend", UF_APPEND},
	{"sappnd", SF_APPEND},
	{"sappend", SF_APPEND},
};

// Finds word as a name or as its negation ("dump" for "nodump", "no" in
// front of every other name). false for an unknown word.
bool lookup(std::string_view word, unsigned long *bit, bool *negated)
{
	for (const auto &f : flag_names) {
		if (word == f.name) {
			*bit = f.bit;
			*negated = false;
			return true;
		}
		std::string_view positive = f.name;
		std::string_view negative = word;
		if (positive == "nodump")
			positive = "dump";
		else if (negative.starts_with("no"))
			negative.remove_prefix(2);
		else
			continue;
		if (negative == positive) {
			*bit = f.bit;
			*negated = true;
			return true;
		}
	}
	return false;
}

} // namespace

int strtofflags(char **stringp, unsigned long *setp, unsigned long *clrp)
{
	unsigned long set = 0, clr = 0;
	// The list is read, not cut up: on failure the caller shows the rest
	// of it from the failing word on.
	char *p = *stringp;
	while (*p != '\0') {
		char *word = p;
		while (*p != '\0' && *p != ',')
			p++;
		std::string_view w(word, static_cast<size_t>(p - word));
		if (*p == ',')
			p++;
		if (w.empty())
			continue;

		unsigned long bit;
		bool negated;
		if (!lookup(w, &bit, &negated)) {
			*stringp = word;
			*setp = set;
			if (clrp != nullptr)
				*clrp = clr;
			return 1;
		}
		// The later word counts: "nodump,dump" names no flag to set.
		if (negated) {
			clr |= bit;
			set &= ~bit;
		} else {
			set |= bit;
			clr &= ~bit;
		}
	}
	*stringp = p;
	*setp = set;
	if (clrp != nullptr)
		*clrp = clr;
	return 0;
}
