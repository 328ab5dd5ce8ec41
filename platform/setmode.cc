// Mode parsing: octal modes and the symbolic clauses of chmod(1).
//
// setmode turns the text into a list of actions, one per operator; getmode
// runs them in order over a mode. Each action works on the mode that the
// actions before it left, so that "u+x,g+X" and "g+w,u=g" see the earlier
// changes.
#include "setmode.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sys/stat.h>

namespace {

constexpr mode_t ALL_BITS = 07777;
constexpr mode_t ALL_X = S_IXUSR | S_IXGRP | S_IXOTH;

struct mode_action {
	char op;            ///< '+', '-', '='; 0 ends the list
	bool copy;          ///< the value is the rwx bits of one class of the current mode
	bool x_if_any;      ///< "X": execute bits where a directory or any x bit is set
	uint8_t copy_shift; ///< position of the copied class: 6 user, 3 group, 0 other
	mode_t affected;    ///< the bits of the classes the clause names
	mode_t allowed;     ///< the bits not held back by the file-creation mask
	mode_t value;       ///< the bits named by r w x s t
};

// The bits of each class: its rwx bits and its special bit.
constexpr mode_t who_bits(char c)
{
	switch (c) {
	case 'u':
		return S_ISUID | S_IRWXU;
	case 'g':
		return S_ISGID | S_IRWXG;
	case 'o':
		return S_ISVTX | S_IRWXO;
	case 'a':
		return ALL_BITS;
	default:
		return 0;
	}
}

constexpr mode_t perm_bits(char c)
{
	switch (c) {
	case 'r':
		return S_IRUSR | S_IRGRP | S_IROTH;
	case 'w':
		return S_IWUSR | S_IWGRP | S_IWOTH;
	case 'x':
		return ALL_X;
	case 's':
		return S_ISUID | S_ISGID;
	case 't':
		return S_ISVTX;
	default:
		return 0;
	}
}

constexpr int copy_shift(char c)
{
	switch (c) {
	case 'u':
		return 6;
	case 'g':
		return 3;
	case 'o':
		return 0;
	default:
		return -1;
	}
}

constexpr bool is_op(char c)
{
	return c == '+' || c == '-' || c == '=';
}

void *bad_mode(void *list)
{
	free(list);
	errno = EINVAL;
	return nullptr;
}

// The file-creation mask, read without leaving it changed.
mode_t current_umask()
{
	mode_t mask = umask(0);
	umask(mask);
	return mask;
}

constexpr bool is_octal(char c)
{
	return c >= '0' && c <= '7';
}

// Reads the octal digits at p, moving p past them; false when the number
// exceeds 07777 (checked digit by digit, so that no length wraps it).
bool parse_octal_bits(const char *&p, mode_t *value)
{
	mode_t v = 0;
	for (; is_octal(*p); p++) {
		v = v * 8 + static_cast<mode_t>(*p - '0');
		if (v > ALL_BITS)
			return false;
	}
	*value = v;
	return true;
}

void *parse_octal(const char *p)
{
	mode_t value;
	if (!parse_octal_bits(p, &value) || *p != '\0')
		return bad_mode(nullptr);

	auto *list = static_cast<mode_action *>(calloc(2, sizeof(mode_action)));
	if (list == nullptr)
		return nullptr;
	list[0] = {'=', false, false, 0, ALL_BITS, ALL_BITS, value};
	return list;
}

// clause: who* action+; action: op (perm* | one of u g o); clauses are
// separated by single commas. A clause without who may end in an action
// of an octal number.
void *parse_symbolic(const char *text)
{
	size_t nops = 0;
	for (const char *p = text; *p != '\0'; p++)
		if (is_op(*p))
			nops++;
	if (nops == 0)
		return bad_mode(nullptr);

	auto *list = static_cast<mode_action *>(calloc(nops + 1, sizeof(mode_action)));
	if (list == nullptr)
		return nullptr;
	mode_action *next = list;
	const mode_t not_masked = ALL_BITS & ~current_umask();

	const char *p = text;
	for (;;) {
		mode_t who = 0;
		for (; who_bits(*p) != 0; p++)
			who |= who_bits(*p);
		if (!is_op(*p))
			return bad_mode(list);

		// A clause that names no class acts on all of them, less what
		// the file-creation mask holds back; "=" still clears them all.
		mode_action base{};
		base.affected = who != 0 ? who : ALL_BITS;
		base.allowed = who != 0 ? ALL_BITS : not_masked;

		while (is_op(*p)) {
			mode_action a = base;
			a.op = *p++;
			if (who == 0 && is_octal(*p)) {
				// An octal number after the operator, as chmod(1)
				// takes it: its bits as they stand, not masked,
				// and nothing more in this clause.
				if (!parse_octal_bits(p, &a.value) || (*p != ',' && *p != '\0'))
					return bad_mode(list);
				a.allowed = ALL_BITS;
				*next++ = a;
				break;
			}
			if (int shift = copy_shift(*p); shift >= 0) {
				a.copy = true;
				a.copy_shift = static_cast<uint8_t>(shift);
				p++;
			} else {
				for (;; p++) {
					if (*p == 'X')
						a.x_if_any = true;
					else if (perm_bits(*p) != 0)
						a.value |= perm_bits(*p);
					else
						break;
				}
			}
			*next++ = a;
		}

		if (*p == '\0')
			return list;
		if (*p != ',')
			return bad_mode(list);
		p++;
	}
}

} // namespace

void *setmode(const char *mode_str)
{
	if (mode_str == nullptr)
		return bad_mode(nullptr);
	if (*mode_str >= '0' && *mode_str <= '9')
		return parse_octal(mode_str);
	return parse_symbolic(mode_str);
}

mode_t getmode(const void *set, mode_t base)
{
	mode_t mode = base;
	for (auto *a = static_cast<const mode_action *>(set); a->op != 0; a++) {
		mode_t value = a->value;
		if (a->copy) {
			mode_t bits = (mode >> a->copy_shift) & 07;
			value = bits << 6 | bits << 3 | bits;
		}
		if (a->x_if_any && (S_ISDIR(base) || (mode & ALL_X) != 0))
			value |= ALL_X;
		value &= a->affected & a->allowed;

		switch (a->op) {
		case '+':
			mode |= value;
			break;
		case '-':
			mode &= ~value;
			break;
		case '=':
			mode = (mode & ~a->affected) | value;
			break;
		}
	}
	return mode;
}
