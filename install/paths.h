// Paths taken apart by their text alone: the lexically normal absolute form,
// the relative path from a directory to a file, and the part of a path
// inside a destination directory. No file is looked at.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

/// The lexically normal absolute form of path into out, terminated: a
/// relative path is taken from base (absolute and normal itself); empty and
/// "." components are dropped, ".." takes the component before it away (at
/// the root it stays there); no trailing '/' but for the root "/". Returns
/// the length, or -1 when out is too small (also for components that a
/// later ".." takes away again).
ptrdiff_t normalize_path(std::string_view base, std::string_view path, std::span<char> out);

/// The relative path from the directory dir to file (both absolute and
/// normal) into out, terminated: "lib/x", "../lib/x", "." when both are the
/// same. Returns the length, or -1 when out is too small.
ptrdiff_t relative_path(std::string_view dir, std::string_view file, std::span<char> out);

/// true when path (absolute and normal) is dir (the same) or lies below it;
/// *rest is then what follows dir without the leading '/' ("" for dir
/// itself). "/srv/stage2" does not lie below "/srv/stage".
bool path_inside(std::string_view dir, std::string_view path, std::string_view *rest);
