// Lexical path arithmetic for link contents and the log's paths.
#include <cstring>

#include "paths.h"
#include "text.h"

namespace {

// The components of a normal absolute path, one after another.
struct components {
	std::string_view rest;

	bool next(std::string_view *c)
	{
		while (!rest.empty() && rest[0] == '/')
			rest.remove_prefix(1);
		if (rest.empty())
			return false;
		size_t slash = rest.find('/');
		*c = text_head(rest, slash);
		rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
		return true;
	}
};

// Appends to out at *at, keeping room for the terminator.
bool put(std::span<char> out, size_t *at, std::string_view text)
{
	if (text.size() >= out.size() - *at)
		return false;
	memcpy(out.data() + *at, text.data(), text.size());
	*at += text.size();
	return true;
}

} // namespace

ptrdiff_t normalize_path(std::string_view base, std::string_view path, std::span<char> out)
{
	size_t at = 0;
	if (out.empty())
		return -1;

	// Each component is appended as "/name"; ".." cuts back to the '/'
	// before the last one.
	auto add = [&](std::string_view from) {
		components parts{from};
		std::string_view c;
		while (parts.next(&c)) {
			if (c == ".")
				continue;
			if (c == "..") {
				while (at > 0 && out[at - 1] != '/')
					at--;
				if (at > 0)
					at--;
				continue;
			}
			if (!put(out, &at, "/") || !put(out, &at, c))
				return false;
		}
		return true;
	};

	if ((path.empty() || path[0] != '/') && !add(base))
		return -1;
	if (!add(path))
		return -1;
	if (at == 0 && !put(out, &at, "/"))
		return -1;
	out[at] = '\0';
	return static_cast<ptrdiff_t>(at);
}

ptrdiff_t relative_path(std::string_view dir, std::string_view file, std::span<char> out)
{
	if (out.empty())
		return -1;

	// Skip the components both have in common.
	components d{dir}, f{file};
	std::string_view dc, fc;
	bool have_d = d.next(&dc), have_f = f.next(&fc);
	while (have_d && have_f && dc == fc) {
		have_d = d.next(&dc);
		have_f = f.next(&fc);
	}

	size_t at = 0;
	bool first = true;
	auto sep = [&]() { return first ? (first = false, true) : put(out, &at, "/"); };
	// One ".." for each component of dir that file does not share...
	for (; have_d; have_d = d.next(&dc))
		if (!sep() || !put(out, &at, ".."))
			return -1;
	// ...then the rest of file.
	for (; have_f; have_f = f.next(&fc))
		if (!sep() || !put(out, &at, fc))
			return -1;
	if (first && !put(out, &at, "."))
		return -1;
	out[at] = '\0';
	return static_cast<ptrdiff_t>(at);
}

bool path_inside(std::string_view dir, std::string_view path, std::string_view *rest)
{
	if (!path.starts_with('/'))
		return false;
	if (dir != "/") {
		if (!path.starts_with(dir))
			return false;
		path.remove_prefix(dir.size());
		if (!path.empty() && path[0] != '/')
			return false;
	}
	if (!path.empty())
		path.remove_prefix(1);
	*rest = path;
	return true;
}
