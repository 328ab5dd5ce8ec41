// Digests through libcrypto's one-shot digest routines, linked statically:
// they bring in only the digest code and the processor probe, no provider
// machinery. Where the build deferred the probe (DEFERRED_CPU_PROBE, see
// CMakeLists.txt), it runs when the first digest starts, so that a run
// without -h does not pay for it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <cerrno>
#include <new>
#include <openssl/md5.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "digest.h"

namespace {

// One row ties a kind to its -h name and its log keyword; parse_digest_name and digest_keyword
// search the same table, so a new kind needs a row here as well as a case in begin, update and
// end.
struct name_kind {
	std::string_view name;
	digest_kind kind;
	std::string_view keyword;
};

constexpr name_kind kinds[] = {
	{"none", digest_kind::none, ""},
	{"md5", digest_kind::md5, "md5digest"},
	{"sha1", digest_kind::sha1, "sha1digest"},
	{"sha256", digest_kind::sha256, "sha256digest"},
	{"sha512", digest_kind::sha512, "sha512digest"},
};

// digest_begin builds the library's state inside the context bytes, so each state type has to fit
// there.
static_assert(sizeof(MD5_CTX) <= sizeof digest_state::context);
static_assert(sizeof(SHA_CTX) <= sizeof digest_state::context);
static_assert(sizeof(SHA256_CTX) <= sizeof digest_state::context);
static_assert(sizeof(SHA512_CTX) <= sizeof digest_state::context);

// T must be the type that digest_begin constructed for d->kind; launder is needed because the
// pointer comes from the byte array, not from the placement new.
template <typename T> T *context(digest_state *d)
{
	return std::launder(reinterpret_cast<T *>(d->context));
}

#ifdef DEFERRED_CPU_PROBE
extern "C" void OPENSSL_cpuid_setup();
#endif

} // namespace

// On false, *kind keeps the value it had.
bool parse_digest_name(std::string_view name, digest_kind *kind)
{
	for (const name_kind &k : kinds)
		if (k.name == name) {
			*kind = k.kind;
			return true;
		}
	return false;
}

// The view points into string literals, so it stays valid for the whole run.
std::string_view digest_keyword(digest_kind kind)
{
	for (const name_kind &k : kinds)
		if (k.kind == kind)
			return k.keyword;
	return "";
}

void digest_begin(digest_state *d, digest_kind kind)
{
#ifdef DEFERRED_CPU_PROBE
	// Chooses the routines for this processor; runs once however often
	// it is called.
	if (kind != digest_kind::none)
		OPENSSL_cpuid_setup();
#endif
	// The stored kind selects the branch in digest_update and digest_end, so it must match the
	// state built below.
	d->kind = kind;
	switch (kind) {
	case digest_kind::none:
		break;
	case digest_kind::md5:
		MD5_Init(new (d->context) MD5_CTX);
		break;
	case digest_kind::sha1:
		SHA1_Init(new (d->context) SHA_CTX);
		break;
	case digest_kind::sha256:
		SHA256_Init(new (d->context) SHA256_CTX);
		break;
	case digest_kind::sha512:
		SHA512_Init(new (d->context) SHA512_CTX);
		break;
	}
}

// How the data is cut into calls does not change the digest; only the order of the bytes counts.
void digest_update(digest_state *d, const void *data, size_t size)
{
	switch (d->kind) {
	case digest_kind::none:
		break;
	case digest_kind::md5:
		MD5_Update(context<MD5_CTX>(d), data, size);
		break;
	case digest_kind::sha1:
		SHA1_Update(context<SHA_CTX>(d), data, size);
		break;
	case digest_kind::sha256:
		SHA256_Update(context<SHA256_CTX>(d), data, size);
		break;
	case digest_kind::sha512:
		SHA512_Update(context<SHA512_CTX>(d), data, size);
		break;
	}
}

// The library's final call finishes the state, so d needs digest_begin again before it takes more
// data.
void digest_end(digest_state *d, char (&hex)[DIGEST_HEX_MAX])
{
	unsigned char sum[SHA512_DIGEST_LENGTH];
	size_t length = 0;

	switch (d->kind) {
	case digest_kind::none:
		break;
	case digest_kind::md5:
		MD5_Final(sum, context<MD5_CTX>(d));
		length = MD5_DIGEST_LENGTH;
		break;
	case digest_kind::sha1:
		SHA1_Final(sum, context<SHA_CTX>(d));
		length = SHA_DIGEST_LENGTH;
		break;
	case digest_kind::sha256:
		SHA256_Final(sum, context<SHA256_CTX>(d));
		length = SHA256_DIGEST_LENGTH;
		break;
	case digest_kind::sha512:
		SHA512_Final(sum, context<SHA512_CTX>(d));
		length = SHA512_DIGEST_LENGTH;
		break;
	}
	constexpr char digits[] = "0123456789abcdef";
	for (size_t i = 0; i < length; i++) {
		// High half first: the byte 0xa7 becomes 'a' then '7'.
		hex[2 * i] = digits[sum[i] >> 4];
		hex[2 * i + 1] = digits[sum[i] & 15];
	}
	// SHA-512's 64 bytes put this at index 128, the last of DIGEST_HEX_MAX; for none it is index
	// 0, an empty string.
	hex[2 * length] = '\0';
}

// After a false return, the bytes read before the error are already in the digest.
bool digest_file(digest_state *digest, int fd)
{
	char buf[65536];
	for (off_t at = 0;;) {
		ssize_t n = pread(fd, buf, sizeof buf, at);
		if (n < 0) {
			// at has not moved, so an interrupted read is repeated at the same offset and no byte
			// is skipped or counted twice.
			if (errno == EINTR)
				continue;
			return false;
		}
		if (n == 0)
			return true;
		digest_update(digest, buf, static_cast<size_t>(n));
		at += n;
	}
}
