// The metadata log: one line per installed file, link or directory, in the
// text format that archivers read as a list of entries ("./usr/bin/x
// type=file uname=root ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

/// The longest record: the path, the link contents and the tags may each be
/// PATH_MAX bytes that all need escapes (four bytes each).
inline constexpr size_t MTREE_RECORD_MAX = 65536;

/// The tags' share of a record, escaped: with the path and the link contents
/// at their longest too, every record stays within MTREE_RECORD_MAX.
inline constexpr size_t MTREE_TAGS_MAX = 4 * 4096; // PATH_MAX bytes, each escaped

enum class entry_type { file, link, dir };

/// One entry of the log. Empty views are left out of the record, except the
/// path ("" is the destination directory itself, logged as ".").
struct log_record {
	std::string_view path;  ///< inside the destination directory, no leading "/" or "./"
	entry_type type = entry_type::file;
	std::string_view uname; ///< owner's name; without one, uid is logged
	std::string_view gname; ///< group's name; without one, gid is logged
	uint32_t uid = 0;
	uint32_t gid = 0;
	/// The ids are logged beside the names too (the image's database of
	/// -N), so that an archive keeps them where the names are unknown.
	bool with_ids = false;
	uint32_t mode = 0;      ///< permission bits; not logged for links
	int64_t size = -1;      ///< bytes; logged for files only, when not negative
	std::string_view flags; ///< flag names, comma-separated
	std::string_view tags;  ///< free text
	std::string_view link;  ///< contents of a symbolic link
	std::string_view digest_keyword; ///< "sha256digest" ...
	std::string_view digest;         ///< the digest in lower-case hex
};

/// Writes text into out with every byte that is not a plain printable
/// character, and every one that the format gives a meaning (blank, '\\',
/// '#', '=', and the pattern characters '*', '?', '['), as a backslash and
/// three octal digits. Returns the length written, or -1 when out is too
/// small; no terminator is written.
ptrdiff_t mtree_encode(std::string_view text, std::span<char> out);

/// Whether the tags, escaped, fit in their share of a record.
bool tags_fit_record(std::string_view tags);

/// Formats the record as one line ending in '\n' into out. Returns its
/// length, or -1 when it does not fit.
ptrdiff_t format_record(const log_record &r, std::span<char> out);

/// The names of the file flags in word, comma-separated, into out
/// ("uchg,nodump"; "none" for no flag). Returns the length, or -1 when out
/// is too small.
ptrdiff_t flags_to_names(unsigned long word, std::span<char> out);

/// The entry path as a record starts: "." for "", else "./" and the
/// encoded path. Returns the length, or -1 when out is too small.
ptrdiff_t record_path(std::string_view path, std::span<char> out);

/// Looks through the log open on fd (readable) for the last record of the
/// entry path and copies what follows its path (from the blank on, without
/// the newline) into out. Returns that length, 0 when the log has no record
/// of the path, -1 with errno when the log cannot be read.
ptrdiff_t find_record_words(int fd, std::string_view path, std::span<char> out);

/// Formats the record made of the entry path and words (as
/// find_record_words gives them) as one line ending in '\n' into out, as
/// format_record.
ptrdiff_t format_record_words(std::string_view path, std::string_view words, std::span<char> out);
