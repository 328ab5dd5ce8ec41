// The letters of -l: which kind of link install puts at the target.
#pragma once

enum class link_kind {
	hard,            ///< h: a hard link to the source
	symbolic,        ///< s: a symbolic link holding the source operand as given
	absolute,        ///< a: a symbolic link to the source's absolute path
	relative,        ///< r: a symbolic link holding the path from the target's directory
	mixed_absolute,  ///< m: hard where possible, else as a
	mixed_relative,  ///< mr: hard where possible, else as r
};

enum class link_flags_result {
	ok,             ///< *kind is set
	empty,          ///< no letter at all
	unknown_letter, ///< *bad is the first letter not among h, s, a, r, m
	conflict,       ///< two kinds that exclude each other (h with s, a or r; two of s, a, r)
};

/// Reads the letters of a -l argument in any order; a letter given twice
/// counts once, and m takes h in (a hard link is what m tries first). Never
/// prints or exits.
link_flags_result parse_link_flags(const char *text, link_kind *kind, char *bad);

/// true for the kinds that make a hard link (h, and m where possible).
constexpr bool makes_hard_link(link_kind k)
{
	return k == link_kind::hard || k == link_kind::mixed_absolute || k == link_kind::mixed_relative;
}
