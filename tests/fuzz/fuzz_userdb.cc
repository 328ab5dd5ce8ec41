// Fuzz target of the passwd/group reader. The first byte picks the file
// kind and the name to look for (the first field of the input's first
// line); the whole input is the file. Checked against a plain reading of
// the lines: the entry found by name and by id is the first well-formed
// line that has it, lines longer than DB_LINE_MAX never count, and every
// entry taken has a name without ':' inside the line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "userdb.h"

namespace {

constexpr size_t MAX_INPUT = 1 << 16;

// The reference: the first line (of at most DB_LINE_MAX bytes) that
// parse_db_line takes and that matches.
template <typename F> bool reference(std::string_view text, db_file kind, F match, db_entry *found)
{
	while (!text.empty()) {
		size_t nl = text.find('\n');
		std::string_view line = text.substr(0, nl);
		text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
		db_entry e;
		if (line.size() <= DB_LINE_MAX && parse_db_line(kind, line, &e)) {
			FUZZ_CHECK(e.name.data() == line.data());
			FUZZ_CHECK(!e.name.empty() && e.name.find(':') == std::string_view::npos);
			FUZZ_CHECK(e.id != UINT32_MAX);
			if (match(e)) {
				*found = e;
				return true;
			}
		}
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0 || size > MAX_INPUT)
		return 0;
	db_file kind = (data[0] & 1) != 0 ? db_file::group : db_file::passwd;
	std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
	std::string_view want = text.substr(0, text.find_first_of(":\n"));

	int fd = memfd_create("userdb", MFD_CLOEXEC);
	FUZZ_CHECK(fd >= 0);
	FUZZ_CHECK(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));

	db_entry ref;
	uint32_t id = 0;
	db_result r = db_find_name(fd, kind, want, &id);
	FUZZ_CHECK(r != db_result::failed);
	bool has = reference(text, kind, [&](const db_entry &e) { return e.name == want; }, &ref);
	FUZZ_CHECK((r == db_result::found) == has);
	if (has) {
		FUZZ_CHECK(id == ref.id);

		char name[DB_NAME_MAX];
		uint32_t by = ref.id;
		FUZZ_CHECK(db_find_id(fd, kind, by, name) == db_result::found);
		FUZZ_CHECK(reference(text, kind, [&](const db_entry &e) { return e.id == by; }, &ref));
		FUZZ_CHECK(ref.name == name);
	}
	close(fd);
	return 0;
}
