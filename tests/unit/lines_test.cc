// Line reading through a fixed buffer: where a line stops fitting, lines
// that straddle reads, the last line without newline, and stopping early.
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "lines.h"

namespace {

TEST(VisitLines, WhatFitsTheBuffer)
{
	// With an 8-byte buffer a line of 7 bytes and its newline fit; 8 do not.
	struct row {
		std::string text;
		last_line last;
		std::vector<std::string> seen;
	} rows[] = {
		{"1234567\n12345678\nab\n", last_line::ignored, {"1234567", "ab"}},
		{"123456789012345678901\n\nx", last_line::ignored, {""}},
		{"ab\ncd\nefgh\nlast", last_line::visited, {"ab", "cd", "efgh", "last"}},
		{"ab\n12345678", last_line::visited, {"ab"}},
		{"", last_line::visited, {}},
	};
	for (const row &r : rows) {
		int fd = memfd_create("lines", 0);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(write(fd, r.text.data(), r.text.size()), static_cast<ssize_t>(r.text.size()));
		char buf[8];
		std::vector<std::string> seen;
		EXPECT_EQ(visit_lines(fd, buf, r.last, [&](std::string_view line) {
				  seen.emplace_back(line);
				  return false;
			  }),
			  lines_result::ended);
		EXPECT_EQ(seen, r.seen) << r.text;
		close(fd);
	}
}

TEST(VisitLines, StopsAndFails)
{
	int fd = memfd_create("lines", 0);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, "a\nb\nc\n", 6), 6);
	char buf[8];
	int calls = 0;
	EXPECT_EQ(visit_lines(fd, buf, last_line::visited, [&](std::string_view line) {
			  ++calls;
			  return line == "b";
		  }),
		  lines_result::stopped);
	EXPECT_EQ(calls, 2);
	close(fd);
	EXPECT_EQ(visit_lines(fd, buf, last_line::visited, [](std::string_view) { return false; }),
		  lines_result::failed);
}

} // namespace
