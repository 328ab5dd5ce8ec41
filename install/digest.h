// Digests of installed files for the metadata log, computed while the
// contents pass through install.
#pragma once

#include <cstddef>
#include <string_view>

enum class digest_kind { none, md5, sha1, sha256, sha512 };

/// Hex digits of the longest digest, terminator included.
inline constexpr size_t DIGEST_HEX_MAX = 129;

/// The kind named by the -h argument ("none", "md5", "sha1", "sha256",
/// "sha512"); false for any other text.
bool parse_digest_name(std::string_view name, digest_kind *kind);

/// The log's keyword of the kind ("sha256digest" ...); "" for none.
std::string_view digest_keyword(digest_kind kind);

/// A digest in progress. Large enough for every kind; opaque outside
/// digest.cc, which keeps the library's own state in it.
struct digest_state {
	digest_kind kind = digest_kind::none;
	alignas(16) unsigned char context[256];
};

/// Starts a digest of the kind (none: the other calls do nothing).
void digest_begin(digest_state *d, digest_kind kind);

/// Adds size bytes at data.
void digest_update(digest_state *d, const void *data, size_t size);

/// Ends the digest and writes it in lower-case hex, terminated, into hex
/// ("" for none).
void digest_end(digest_state *d, char (&hex)[DIGEST_HEX_MAX]);

/// Adds the whole contents of the open file fd, read from its start at
/// offsets (its own offset stays where it is), to digest. false with errno
/// on a read error.
bool digest_file(digest_state *digest, int fd);
