// The -l letters.
#include "link_flags.h"

link_flags_result parse_link_flags(const char *text, link_kind *kind, char *bad)
{
	enum : unsigned { H = 1, S = 2, A = 4, R = 8, M = 16 };
	unsigned seen = 0;

	for (const char *p = text; *p != '\0'; p++) {
		switch (*p) {
		case 'h':
			seen |= H;
			break;
		case 's':
			seen |= S;
			break;
		case 'a':
			seen |= A;
			break;
		case 'r':
			seen |= R;
			break;
		case 'm':
			seen |= M;
			break;
		default:
			*bad = *p;
			return link_flags_result::unknown_letter;
		}
	}
	if (seen == 0)
		return link_flags_result::empty;

	unsigned symbolic = seen & (S | A | R);
	if ((symbolic & (symbolic - 1)) != 0)
		return link_flags_result::conflict;
	if ((seen & M) != 0) {
		// m's fallback is absolute unless r asks for a relative one; s
		// would hold the operand as given, which m does not offer.
		if ((seen & S) != 0)
			return link_flags_result::conflict;
		*kind = (seen & R) != 0 ? link_kind::mixed_relative : link_kind::mixed_absolute;
		return link_flags_result::ok;
	}
	if ((seen & H) != 0) {
		if (symbolic != 0)
			return link_flags_result::conflict;
		*kind = link_kind::hard;
	} else if ((seen & S) != 0)
		*kind = link_kind::symbolic;
	else if ((seen & A) != 0)
		*kind = link_kind::absolute;
	else
		*kind = link_kind::relative;
	return link_flags_result::ok;
}
