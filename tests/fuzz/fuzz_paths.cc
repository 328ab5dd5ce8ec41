// Fuzz target of the lexical path arithmetic. The input, cut at its first
// NUL, is a base and a path; the rest of the input, up to another NUL, a
// second path. Checked: a normal form is absolute, without empty, "." or
// ".." components, and normal again unchanged; the relative path from one
// normal form to another leads back to it; a path is inside itself and its
// parents, and what is left of it is the relative path from the directory.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "paths.h"

namespace {

void check_normal(std::string_view p)
{
	FUZZ_CHECK(!p.empty() && p[0] == '/');
	if (p == "/")
		return;
	FUZZ_CHECK(p.back() != '/');
	FUZZ_CHECK(p.find("//") == std::string_view::npos);
	std::string closed = std::string(p) + "/";
	FUZZ_CHECK(closed.find("/./") == std::string::npos && closed.find("/../") == std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 3 * 1024)
		return 0;
	std::string_view in(reinterpret_cast<const char *>(data), size);
	size_t nul = in.find('\0');
	std::string_view raw_base = in.substr(0, nul);
	std::string_view rest = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
	nul = rest.find('\0');
	std::string_view path_a = rest.substr(0, nul);
	std::string_view path_b = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
	path_b = path_b.substr(0, path_b.find('\0'));

	char base[PATH_MAX], a[PATH_MAX], b[PATH_MAX], again[PATH_MAX], rel[PATH_MAX], back[PATH_MAX];
	ptrdiff_t nb = normalize_path("/", raw_base, base);
	FUZZ_CHECK(nb > 0);
	std::string_view vbase(base, static_cast<size_t>(nb));
	check_normal(vbase);
	ptrdiff_t na = normalize_path(vbase, path_a, a);
	ptrdiff_t nbb = normalize_path(vbase, path_b, b);
	if (na < 0 || nbb < 0)
		return 0;
	std::string_view va(a, static_cast<size_t>(na)), vb(b, static_cast<size_t>(nbb));
	check_normal(va);
	FUZZ_CHECK(normalize_path("/", va, again) == na && va == again);
	FUZZ_CHECK(normalize_path(vb, va, again) == na && va == again); // absolute: base ignored

	// From b as a directory to a, and back.
	ptrdiff_t nr = relative_path(vb, va, rel);
	if (nr > 0) {
		std::string_view vrel(rel, static_cast<size_t>(nr));
		FUZZ_CHECK(vrel[0] != '/');
		ptrdiff_t nback = normalize_path(vb, vrel, back);
		FUZZ_CHECK(nback == na && memcmp(back, a, static_cast<size_t>(na)) == 0);
	}

	std::string_view left;
	FUZZ_CHECK(path_inside(va, va, &left) && left.empty());
	FUZZ_CHECK(path_inside("/", va, &left));
	if (path_inside(vb, va, &left)) {
		FUZZ_CHECK(nr >= 0);
		FUZZ_CHECK(left.empty() ? std::string_view(rel) == "." : std::string_view(rel) == left);
	}
	return 0;
}
