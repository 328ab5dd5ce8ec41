// The metadata log's records: escapes, keywords, one line each.
#include <cerrno>
#include <climits>
#include <cstring>

#include "fileflags.h"
#include "lines.h"
#include "mtree.h"
#include "text.h"

namespace {

// Takes an unsigned char so that bytes from 0x80 up count as large values, not negative ones.
// Newline falls under c <= ' ', so an encoded name can neither end its record early nor start a
// new keyword.
bool needs_escape(unsigned char c)
{
	return c <= ' ' || c >= 0x7f || c == '\\' || c == '#' || c == '=' || c == '*' || c == '?' || c == '[';
}

// Appends text to out at *at; false when it does not fit.
class line_writer {
public:
	explicit line_writer(std::span<char> out) : out_(out) {}

	bool raw(std::string_view text)
	{
		// at_ never passes out_.size(), so the subtraction cannot wrap. A piece that does not fit
		// is left out whole, and fits_ stays false even if a shorter one fits later.
		if (text.size() > out_.size() - at_)
			return fits_ = false;
		memcpy(out_.data() + at_, text.data(), text.size());
		at_ += text.size();
		return true;
	}

	bool encoded(std::string_view text)
	{
		ptrdiff_t n = mtree_encode(text, out_.subspan(at_));
		if (n < 0)
			return fits_ = false;
		at_ += static_cast<size_t>(n);
		return true;
	}

	// A number in the base, at least width digits (zeros in front).
	bool number(unsigned long long value, unsigned base, int width)
	{
		// A 64-bit value needs at most 22 digits in base 8, the smallest base used here; width
		// must not exceed the buffer either.
		char buf[24];
		char *end = buf + sizeof buf;
		char *p = end;
		// Digits come out lowest first, so they are stored backwards from the end; do-while gives
		// 0 its one digit.
		do {
			*--p = static_cast<char>('0' + value % base);
			value /= base;
		} while (value != 0);
		while (end - p < width)
			*--p = '0';
		return raw(std::string_view(p, static_cast<size_t>(end - p)));
	}

	// Callers may ignore the result of each append and ask once here: a single failure anywhere
	// makes the whole length -1.
	ptrdiff_t length() const { return fits_ ? static_cast<ptrdiff_t>(at_) : -1; }

private:
	std::span<char> out_;
	size_t at_ = 0;
	bool fits_ = true;
};

constexpr std::string_view type_name(entry_type t)
{
	switch (t) {
	case entry_type::file:
		return "file";
	case entry_type::link:
		return "link";
	case entry_type::dir:
		return "dir";
	}
	return "file";
}

struct flag_name {
	unsigned long bit;
	std::string_view name;
};

constexpr flag_name flag_names[] = {
	{UF_NODUMP, "nodump"}, {UF_IMMUTABLE, "uchg"}, {UF_APPEND, "uappnd"},
	{SF_IMMUTABLE, "schg"}, {SF_APPEND, "sappnd"},
};

} // namespace

ptrdiff_t mtree_encode(std::string_view text, std::span<char> out)
{
	size_t at = 0;
	for (unsigned char c : text) {
		if (!needs_escape(c)) {
			if (at == out.size())
				return -1;
			out[at++] = static_cast<char>(c);
			continue;
		}
		// An escape is written whole or not at all. Example: '#' is 35, so the digits are 0, 4 and
		// 3, giving \043.
		if (out.size() - at < 4)
			return -1;
		out[at++] = '\\';
		out[at++] = static_cast<char>('0' + (c >> 6));
		out[at++] = static_cast<char>('0' + ((c >> 3) & 7));
		out[at++] = static_cast<char>('0' + (c & 7));
	}
	return static_cast<ptrdiff_t>(at);
}

// The header spells the limit as a number; this stops the build if the platform's PATH_MAX
// differs.
static_assert(MTREE_TAGS_MAX == 4 * PATH_MAX);

bool tags_fit_record(std::string_view tags)
{
	char room[MTREE_TAGS_MAX];
	return mtree_encode(tags, room) >= 0;
}

ptrdiff_t format_record(const log_record &r, std::span<char> out)
{
	ptrdiff_t head = record_path(r.path, out);
	if (head < 0)
		return -1;
	// The writer starts behind the path, so its length covers only the rest and head is added back
	// at the end.
	line_writer w(out.subspan(static_cast<size_t>(head)));
	w.raw(" type=");
	w.raw(type_name(r.type));
	if (!r.uname.empty()) {
		w.raw(" uname=");
		w.encoded(r.uname);
	}
	// An owner is always recorded: the id stands in for a missing name, or joins it under
	// with_ids.
	if (r.uname.empty() || r.with_ids) {
		w.raw(" uid=");
		w.number(r.uid, 10, 1);
	}
	if (!r.gname.empty()) {
		w.raw(" gname=");
		w.encoded(r.gname);
	}
	if (r.gname.empty() || r.with_ids) {
		w.raw(" gid=");
		w.number(r.gid, 10, 1);
	}
	// The mask drops the file type bits; four digits turn 0755 into "0755" and 0 into "0000".
	if (r.type != entry_type::link)
		w.raw(" mode="), w.number(r.mode & 07777, 8, 4);
	if (r.type == entry_type::file && r.size >= 0)
		w.raw(" size="), w.number(static_cast<unsigned long long>(r.size), 10, 1);
	if (!r.flags.empty()) {
		w.raw(" flags=");
		w.encoded(r.flags);
	}
	if (!r.tags.empty()) {
		w.raw(" tags=");
		w.encoded(r.tags);
	}
	if (r.type == entry_type::link) {
		w.raw(" link=");
		w.encoded(r.link);
	}
	if (!r.digest_keyword.empty()) {
		w.raw(" ");
		w.raw(r.digest_keyword);
		w.raw("=");
		w.raw(r.digest);
	}
	w.raw("\n");
	ptrdiff_t rest = w.length();
	return rest < 0 ? -1 : head + rest;
}

ptrdiff_t flags_to_names(unsigned long word, std::span<char> out)
{
	line_writer w(out);
	bool first = true;
	for (const flag_name &f : flag_names) {
		if ((word & f.bit) == 0)
			continue;
		if (!first)
			w.raw(",");
		w.raw(f.name);
		first = false;
	}
	// Bits that the table lacks are passed over, so a word holding only such bits also gives
	// "none".
	if (first)
		w.raw("none");
	return w.length();
}

ptrdiff_t record_path(std::string_view path, std::span<char> out)
{
	line_writer w(out);
	if (path.empty())
		w.raw(".");
	else {
		w.raw("./");
		w.encoded(path);
	}
	return w.length();
}

ptrdiff_t find_record_words(int fd, std::string_view path, std::span<char> out)
{
	char want[MTREE_RECORD_MAX];
	ptrdiff_t want_len = record_path(path, want);
	if (want_len < 0)
		return 0;
	std::string_view head(want, static_cast<size_t>(want_len));

	// Lines longer than the buffer are no records of this program's, nor
	// is a last line without its newline (a write cut short).
	char buf[MTREE_RECORD_MAX];
	ptrdiff_t found = 0;
	lines_result r = visit_lines(fd, buf, last_line::ignored, [&](std::string_view line) {
		// The blank after the path keeps "./a" from matching the record of "./ab"; the size test
		// comes first so that the index is valid.
		if (line.size() > head.size() && line.starts_with(head) && line[head.size()] == ' ') {
			std::string_view words = text_from(line, head.size());
			if (words.size() <= out.size()) {
				// Each later match overwrites the earlier one, which leaves the last record's
				// words in out.
				memcpy(out.data(), words.data(), words.size());
				found = static_cast<ptrdiff_t>(words.size());
			}
		}
		return false;
	});
	return r == lines_result::failed ? -1 : found;
}

ptrdiff_t format_record_words(std::string_view path, std::string_view words, std::span<char> out)
{
	ptrdiff_t n = record_path(path, out);
	// The >= keeps one byte for the newline: with 10 bytes and "./a" (3), words may take at most
	// 6. They are copied as they are, being escaped already.
	if (n < 0 || words.size() >= out.size() - static_cast<size_t>(n))
		return -1;
	memcpy(out.data() + n, words.data(), words.size());
	out[static_cast<size_t>(n) + words.size()] = '\n';
	return n + static_cast<ptrdiff_t>(words.size()) + 1;
}
