// A stand-in for a flash (MTD) device, loaded with LD_PRELOAD, for the tests
// of eraseblk on machines without an MTD driver. It presents one regular
// file as a flash character device and serves the erase request on it:
//
//	FLASHSIM_DEVICE=path	the file that plays the device; fstat on a
//				descriptor of it reports a character device of
//				major 90, minor 0, size 0
//	FLASHSIM_ERASESIZE=n	its erase block size in bytes (default 131072)
//	FLASHSIM_LOG=path	a line is appended for each request sent on it
//
// MEMERASE64 with {start, length} sets that range of the file to 0xFF bytes.
// It is refused with EINVAL when start lies at or past the end of the file,
// when the range runs past the end, or when start or length is not a whole
// number of erase blocks; with EBADF on a descriptor opened without write
// access. A length of 0 within the device erases nothing and succeeds.
// Any other request on the device fails with ENOTTY. Requests on other
// descriptors pass through untouched.
//
// Log lines: "0x<request> <start> <length> <result>" for MEMERASE64, start
// and length in unsigned decimal, and "0x<request> - - ENOTTY" for any other
// request; result is "ok" or the error name.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <mtd/mtd-abi.h>
#include <unistd.h>

#include "next_symbol.h"

enum { DEFAULT_ERASESIZE = 131072, FLASH_MAJOR = 90 };

// True when fd is open on the file that plays the device; *sb is its
// status as the file system gives it.
static int is_device(int fd, struct stat *sb)
{
	const char *path = getenv("FLASHSIM_DEVICE");
	struct stat dev;
	if (path == NULL || NEXT(fstat)(fd, sb) != 0 || stat(path, &dev) != 0)
		return 0;
	return S_ISREG(sb->st_mode) && sb->st_dev == dev.st_dev && sb->st_ino == dev.st_ino;
}

static void as_flash(struct stat *sb)
{
	sb->st_mode = S_IFCHR | (sb->st_mode & 07777);
	sb->st_rdev = makedev(FLASH_MAJOR, 0);
	sb->st_size = 0;
	sb->st_blocks = 0;
}

int fstat(int fd, struct stat *sb)
{
	int saved = errno;
	if (is_device(fd, sb)) {
		as_flash(sb);
		errno = saved;
		return 0;
	}
	errno = saved;
	return NEXT(fstat)(fd, sb);
}

int fstat64(int fd, struct stat64 *sb)
{
	_Static_assert(sizeof(struct stat64) == sizeof(struct stat), "one status layout");
	return fstat(fd, (struct stat *)sb);
}

static void log_request(unsigned long request, const struct erase_info_user64 *erase, int error)
{
	const char *path = getenv("FLASHSIM_LOG");
	if (path == NULL)
		return;
	char line[128];
	const char *result = error == 0 ? "ok" : strerrorname_np(error);
	int n = erase != NULL
		? snprintf(line, sizeof line, "0x%08lx %" PRIu64 " %" PRIu64 " %s\n", request,
			(uint64_t)erase->start, (uint64_t)erase->length, result)
		: snprintf(line, sizeof line, "0x%08lx - - %s\n", request, result);
	int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0)
		return;
	(void)!write(fd, line, (size_t)n);
	close(fd);
}

static uint64_t erase_size(void)
{
	const char *text = getenv("FLASHSIM_ERASESIZE");
	if (text == NULL)
		return DEFAULT_ERASESIZE;
	unsigned long long n = strtoull(text, NULL, 0);
	return n == 0 ? DEFAULT_ERASESIZE : n;
}

// Writes 0xFF over length bytes at start; 0 or an error number.
static int fill_erased(int fd, uint64_t start, uint64_t length)
{
	unsigned char ones[65536];
	memset(ones, 0xff, sizeof ones);
	while (length > 0) {
		size_t n = length < sizeof ones ? (size_t)length : sizeof ones;
		ssize_t w = pwrite(fd, ones, n, (off_t)start);
		if (w <= 0)
			return w < 0 ? errno : EIO;
		start += (uint64_t)w;
		length -= (uint64_t)w;
	}
	return 0;
}

// The driver's answer to MEMERASE64 on a device whose bytes are the file.
static int flash_erase(int fd, const struct stat *sb, const struct erase_info_user64 *erase)
{
	int mode = fcntl(fd, F_GETFL);
	if (mode < 0 || (mode & O_ACCMODE) == O_RDONLY)
		return EBADF;
	uint64_t size = (uint64_t)sb->st_size, block = erase_size();
	if (erase->start >= size || erase->length > size - erase->start)
		return EINVAL;
	if (erase->start % block != 0 || erase->length % block != 0)
		return EINVAL;
	return fill_erased(fd, erase->start, erase->length);
}

int ioctl(int fd, unsigned long request, ...)
{
	va_list ap;
	va_start(ap, request);
	void *arg = va_arg(ap, void *);
	va_end(ap);

	int saved = errno;
	struct stat sb;
	if (!is_device(fd, &sb)) {
		errno = saved;
		return NEXT(ioctl)(fd, request, arg);
	}
	if (request != MEMERASE64) {
		log_request(request, NULL, ENOTTY);
		errno = ENOTTY;
		return -1;
	}
	struct erase_info_user64 erase;
	memcpy(&erase, arg, sizeof erase);
	int error = flash_erase(fd, &sb, &erase);
	log_request(request, &erase, error);
	errno = error != 0 ? error : saved;
	return error != 0 ? -1 : 0;
}
