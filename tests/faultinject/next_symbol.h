/*
 * For the preloaded test libraries: the next definition of a C library
 * function after the library that interposes it. Include after defining
 * _GNU_SOURCE (for RTLD_NEXT).
 */
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void *next_symbol(const char *name)
{
	void *p = dlsym(RTLD_NEXT, name);
	if (p == NULL) {
		static const char msg[] = "preloaded test library: no next symbol ";
		(void)!write(2, msg, sizeof msg - 1);
		(void)!write(2, name, strlen(name));
		(void)!write(2, "\n", 1);
		abort();
	}
	return p;
}

// The next definition of sym after this library, looked up once.
#define NEXT(sym) ({ \
	static __typeof__(&sym) next_; \
	if (next_ == NULL) \
		next_ = (__typeof__(&sym))next_symbol(#sym); \
	next_; })
