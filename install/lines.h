// Reading a file line by line through a caller's fixed buffer.
#pragma once

#include <span>
#include <string_view>
#include <type_traits>

/// What is done with a last line that has no newline.
enum class last_line { visited, ignored };

enum class lines_result { ended, stopped, failed };

/// Called with each line, its newline left off; true stops the reading.
using line_visitor = bool (*)(void *context, std::string_view line);

/// Reads the file open on fd from offset 0 with pread, retrying on EINTR,
/// and calls visit on each line that fits in buf with its newline; a longer
/// line is skipped up to its newline. ended at the end of the file, stopped
/// when visit returned true, failed with errno after a read error.
lines_result visit_lines(int fd, std::span<char> buf, last_line last, line_visitor visit, void *context);

/// The same with any callable taking a std::string_view and returning bool.
template <typename F> lines_result visit_lines(int fd, std::span<char> buf, last_line last, F &&visit)
{
	using callable = std::remove_reference_t<F>;
	return visit_lines(
		fd, buf, last,
		[](void *context, std::string_view line) { return (*static_cast<callable *>(context))(line); },
		const_cast<void *>(static_cast<const void *>(&visit)));
}
