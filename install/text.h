// Pieces of texts without the range checks of std::string_view, whose
// exceptions would bring the C++ runtime's exception machinery into the
// program: every caller stays within bounds.
#pragma once

#include <cstddef>
#include <string_view>

/// The text from pos (at most its size) on.
constexpr std::string_view text_from(std::string_view s, size_t pos)
{
	return {s.data() + pos, s.size() - pos};
}

/// The first n bytes of the text, or all of it when it is shorter.
constexpr std::string_view text_head(std::string_view s, size_t n)
{
	return {s.data(), n < s.size() ? n : s.size()};
}
