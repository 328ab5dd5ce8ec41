/*
 * The digest libraries side by side: built once without a digest, once
 * with libmd and once with libcrypto (both linked statically), it prints
 * the sha256 throughput over 256 MiB in memory when given an argument, and
 * does nothing at all without one, so that its start-up can be timed.
 * With DEFERRED_CPU_PROBE it runs libcrypto's processor probe itself before
 * digesting, for a build whose probe was taken out of start-up.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#if defined(USE_LIBMD)
#include <sha2.h>
#elif defined(USE_LIBCRYPTO)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#endif

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char *argv[])
{
	(void)argv;
	if (argc < 2)
		return 0;
	size_t size = (size_t)256 << 20, chunk = 65536;
	unsigned char *buf = malloc(size), sum[32] = {0};
	if (buf == NULL)
		return 1;
	memset(buf, 0x5a, size);
	double start = now();
#if defined(USE_LIBMD)
	SHA2_CTX c;
	SHA256Init(&c);
	for (size_t at = 0; at < size; at += chunk)
		SHA256Update(&c, buf + at, chunk);
	SHA256Final(sum, &c);
#elif defined(USE_LIBCRYPTO)
#ifdef DEFERRED_CPU_PROBE
	extern void OPENSSL_cpuid_setup(void);
	OPENSSL_cpuid_setup();
#endif
	SHA256_CTX c;
	SHA256_Init(&c);
	for (size_t at = 0; at < size; at += chunk)
		SHA256_Update(&c, buf + at, chunk);
	SHA256_Final(sum, &c);
#endif
	printf("%.0f %02x\n", 256 / (now() - start), sum[0]);
	free(buf);
	return 0;
}
