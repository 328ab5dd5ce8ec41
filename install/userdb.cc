// The image's passwd and group files, read line by line through a fixed buffer.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "lines.h"
#include "userdb.h"
#include "text.h"

namespace {

// Fields of a line: passwd has 7, group 4.
constexpr size_t field_count(db_file kind)
{
	return kind == db_file::passwd ? 7 : 4;
}

bool valid_name(std::string_view name)
{
	if (name.empty() || name.size() >= DB_NAME_MAX)
		return false;
	if (name[0] == '+' || name[0] == '-' || name[0] == '#')
		return false;
	for (unsigned char c : name)
		if (c <= ' ' || c == 0x7f || c == ',')
			return false;
	return true;
}

// Decimal digits only, no sign, no blank, at most 4294967294 (the all-ones
// id means "no id" to the ownership calls).
bool parse_id_field(std::string_view text, uint32_t *id)
{
	if (text.empty() || text.size() > 10)
		return false;
	uint64_t v = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + static_cast<unsigned>(c - '0');
	}
	if (v >= UINT32_MAX)
		return false;
	*id = static_cast<uint32_t>(v);
	return true;
}

// Calls visit on every well-formed entry of the file, from its start,
// until visit returns true (found). A line longer than DB_LINE_MAX is
// skipped up to its newline; a last line without one is read too.
template <typename F> db_result scan(int fd, db_file kind, F visit)
{
	char buf[DB_LINE_MAX + 1];
	lines_result r = visit_lines(fd, buf, last_line::visited, [&](std::string_view line) {
		db_entry e;
		return parse_db_line(kind, line, &e) && visit(e);
	});
	switch (r) {
	case lines_result::stopped:
		return db_result::found;
	case lines_result::ended:
		return db_result::absent;
	case lines_result::failed:
		break;
	}
	return db_result::failed;
}

} // namespace

bool parse_db_line(db_file kind, std::string_view line, db_entry *e)
{
	std::string_view fields[7];
	size_t want = field_count(kind);
	size_t count = 0;

	if (line.find('\0') != std::string_view::npos)
		return false;
	for (size_t start = 0;;) {
		size_t colon = line.find(':', start);
		if (count == want)
			return false;
		fields[count++] = text_head(text_from(line, start), colon == std::string_view::npos ? colon : colon - start);
		if (colon == std::string_view::npos)
			break;
		start = colon + 1;
	}
	if (count != want || !valid_name(fields[0]))
		return false;

	uint32_t id, other;
	if (!parse_id_field(fields[2], &id))
		return false;
	if (kind == db_file::passwd && !parse_id_field(fields[3], &other))
		return false;
	e->name = fields[0];
	e->id = id;
	return true;
}

db_result db_find_name(int fd, db_file kind, std::string_view name, uint32_t *id)
{
	return scan(fd, kind, [&](const db_entry &e) {
		if (e.name != name)
			return false;
		*id = e.id;
		return true;
	});
}

db_result db_find_id(int fd, db_file kind, uint32_t id, char (&name)[DB_NAME_MAX])
{
	return scan(fd, kind, [&](const db_entry &e) {
		if (e.id != id)
			return false;
		memcpy(name, e.name.data(), e.name.size());
		name[e.name.size()] = '\0';
		return true;
	});
}

int db_open(int dirfd, const char *name)
{
	// O_NONBLOCK: a FIFO planted under the name must not hold the open.
	int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
	if (fd < 0)
		return -1;
	struct stat sb;
	int failure = fstat(fd, &sb) < 0 ? errno : S_ISREG(sb.st_mode) ? 0 : EFTYPE;
	if (failure != 0) {
		close(fd);
		errno = failure;
		return -1;
	}
	return fd;
}
