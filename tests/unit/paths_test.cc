// Lexical path arithmetic: normal absolute forms, relative paths between
// directories, and the part of a path inside a destination directory.
#include <string>

#include <gtest/gtest.h>

#include "paths.h"

namespace {

// The result is built from the returned length, so a wrong count fails the comparison even when
// the bytes are right. A negative return becomes "<too long>", which matches no expected row.
std::string normal(std::string_view base, std::string_view path)
{
	char out[256];
	ptrdiff_t n = normalize_path(base, path, out);
	return n < 0 ? "<too long>" : std::string(out, static_cast<size_t>(n));
}

std::string relative(std::string_view dir, std::string_view file)
{
	char out[256];
	ptrdiff_t n = relative_path(dir, file, out);
	return n < 0 ? "<too long>" : std::string(out, static_cast<size_t>(n));
}

TEST(Paths, NormalAbsoluteForm)
{
	struct row {
		// More ".." than there are components stops at the root: four of them from "/home/u" give
		// "/". Only "." and ".." are special, so "..." and "..x" stay as ordinary names.
		std::string_view base, path, out;
	} rows[] = {
		{"/home/u", "lib/x", "/home/u/lib/x"},
		{"/home/u", "/usr//lib/./x/", "/usr/lib/x"},
		{"/home/u", "../v/./x", "/home/v/x"},
		{"/home/u", "../../../..", "/"},
		{"/", "..//../a", "/a"},
		{"/", ".", "/"},
		{"/home/u", "a/b/../../c", "/home/u/c"},
		{"/home/u", "...", "/home/u/..."},
		{"/home/u", "..x/.y", "/home/u/..x/.y"},
		{"/a", "/", "/"},
	};
	for (const row &r : rows)
		EXPECT_EQ(normal(r.base, r.path), r.out) << r.base << " + " << r.path;

	// The terminator counts against the buffer: "/abc" needs 5 bytes and is refused, while "/ab"
	// needs exactly 4 and returns 3, its length without the terminator.
	char out[4];
	EXPECT_EQ(normalize_path("/", "/abc", out), -1); // no room for the terminator
	EXPECT_EQ(normalize_path("/", "/ab", out), 3);
}

TEST(Paths, RelativeFromADirectory)
{
	struct row {
		std::string_view dir, file, out;
	} rows[] = {
		{"/usr/lib", "/usr/lib/libfoo.so.1", "libfoo.so.1"},
		{"/usr/bin", "/usr/lib/x", "../lib/x"},
		{"/usr/local/bin", "/usr/lib/x", "../../lib/x"},
		{"/", "/usr/lib/x", "usr/lib/x"},
		{"/usr/lib", "/", "../.."},
		{"/usr/lib", "/usr/lib", "."},
		{"/usr/lib", "/usr", ".."},
		{"/usr/lib", "/usr/libexec/x", "../libexec/x"},
		{"/a/b/c", "/a/b/c/d/e", "d/e"},
	};
	for (const row &r : rows)
		EXPECT_EQ(relative(r.dir, r.file), r.out) << r.dir << " -> " << r.file;

	char out[7];
	EXPECT_EQ(relative_path("/a/b", "/c", out), -1); // "../../c" and no room for the terminator
	EXPECT_EQ(relative_path("/a", "/c/d", out), 6);
	// No room at all, not even for the terminator: nothing is written.
	char none[1] = {'x'};
	EXPECT_EQ(relative_path("/usr/lib", "/usr/lib", std::span<char>(none, 0)), -1);
	EXPECT_EQ(relative_path("/", "/", std::span<char>(none, 0)), -1);
	EXPECT_EQ(none[0], 'x');
}

TEST(Paths, InsideADirectory)
{
	struct row {
		std::string_view dir, path;
		bool inside;
		std::string_view rest;
	} rows[] = {
		{"/srv/stage", "/srv/stage/usr/bin/x", true, "usr/bin/x"},
		{"/srv/stage", "/srv/stage", true, ""},
		{"/srv/stage", "/srv/stage2/x", false, {}},
		{"/srv/stage", "/srv", false, {}},
		{"/srv/stage", "/etc/passwd", false, {}},
		{"/", "/usr/bin", true, "usr/bin"},
		{"/", "/", true, ""},
	};
	for (const row &r : rows) {
		// The marker tells an empty rest that was stored, as for the directory itself, from one
		// that was never written.
		std::string_view rest = "unset";
		EXPECT_EQ(path_inside(r.dir, r.path, &rest), r.inside) << r.dir << " " << r.path;
		if (r.inside) {
			EXPECT_EQ(rest, r.rest);
		}
	}
}

} // namespace
