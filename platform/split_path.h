// A path split into its directory and its last component, by its text.
// Without std::string_view's range-checked calls, whose exceptions would
// bring the C++ runtime's exception machinery into the programs.
#pragma once

#include <climits>
#include <cstring>
#include <string_view>

struct path_split {
	std::string_view head; ///< up to and including the last '/'; "" when there is none
	std::string_view name; ///< what follows the last '/': all of a path without one

	/// The directory that holds name: head without its last '/' ("/" for
	/// the root), "." when head is empty.
	constexpr std::string_view dir() const
	{
		if (head.empty())
			return ".";
		return head.size() == 1 ? head : std::string_view(head.data(), head.size() - 1);
	}
};

/// Splits path at its last '/'. "a/b" is {"a/", "b"}, "/b" {"/", "b"}, "b"
/// {"", "b"}, "a/" {"a/", ""}.
constexpr path_split split_path(std::string_view path)
{
	size_t slash = path.rfind('/');
	// An empty head still points into path, so that copying it is no
	// copy from a null pointer.
	if (slash == std::string_view::npos)
		return {{path.data(), 0}, path};
	return {{path.data(), slash + 1}, {path.data() + slash + 1, path.size() - slash - 1}};
}

/// The directory of path (as path_split::dir) into dir, terminated; false
/// when it does not fit.
inline bool directory_of(const char *path, char (&dir)[PATH_MAX])
{
	std::string_view d = split_path(path).dir();
	if (d.size() >= sizeof dir)
		return false;
	memcpy(dir, d.data(), d.size());
	dir[d.size()] = '\0';
	return true;
}
