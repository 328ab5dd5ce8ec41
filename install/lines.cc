// Line by line through a fixed buffer, without allocation.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "lines.h"

lines_result visit_lines(int fd, std::span<char> buf, last_line last, line_visitor visit, void *context)
{
	size_t held = 0;       // bytes of the current line in buf
	bool skipping = false; // inside a line that did not fit
	off_t offset = 0;

	for (;;) {
		ssize_t n = pread(fd, buf.data() + held, buf.size() - held, offset);
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return lines_result::failed;
		}
		offset += n;
		size_t end = held + static_cast<size_t>(n);
		size_t start = 0;
		for (;;) {
			char *nl = static_cast<char *>(memchr(buf.data() + start, '\n', end - start));
			if (nl == nullptr)
				break;
			size_t len = static_cast<size_t>(nl - (buf.data() + start));
			if (!skipping && visit(context, std::string_view(buf.data() + start, len)))
				return lines_result::stopped;
			skipping = false;
			start += len + 1;
		}
		// What is left is the start of a line without its newline yet.
		held = end - start;
		if (n == 0) {
			if (last == last_line::visited && held > 0 && !skipping &&
			    visit(context, std::string_view(buf.data() + start, held)))
				return lines_result::stopped;
			return lines_result::ended;
		}
		if (held == buf.size()) {
			skipping = true;
			held = 0;
		} else
			memmove(buf.data(), buf.data() + start, held);
	}
}
