// Copying and comparing the contents of open files: through one memory
// mapping of the whole file where the file system allows it and the file is
// small enough, else in reads of IO_CHUNK_SIZE bytes.
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "fstypename.h"
#include "install.h"

namespace {

// Ends the process after a write to to_name returned written instead of
// asked (size is the whole source's, for the message). The file is removed
// first, keeping the write's error number.
[[noreturn]] void write_failed(const char *to_name, ssize_t written, int64_t size)
{
	remove_keeping_errno(to_name);
	if (written < 0)
		err(EX_OSERR, "%s", to_name);
	errx(EX_OSERR, "short write to %s: %jd bytes written, %jd bytes asked to write", to_name,
	     static_cast<intmax_t>(written), static_cast<intmax_t>(size));
}

} // namespace

bool can_map_file(int fd)
{
	if (install_settings.no_mmap)
		return false;
	char name[MFSNAMELEN];
	if (fstypename(fd, name) < 0)
		return false;
	const char *type = fstype_class(name);
	return strcmp(type, "ufs") == 0 || strcmp(type, "cd9660") == 0;
}

void copy_contents(int from_fd, const char *from_name, int to_fd, const char *to_name, int64_t size)
{
	if (lseek(from_fd, 0, SEEK_SET) < 0)
		err(EX_OSERR, "lseek: %s", from_name);
	if (lseek(to_fd, 0, SEEK_SET) < 0)
		err(EX_OSERR, "lseek: %s", to_name);

	if (size <= COPY_MAP_LIMIT && can_map_file(from_fd)) {
		void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, from_fd, 0);
		if (p != MAP_FAILED) {
			ssize_t n = write(to_fd, p, static_cast<size_t>(size));
			if (n != size)
				write_failed(to_name, n, size);
			munmap(p, static_cast<size_t>(size));
			return;
		}
	}

	char buf[IO_CHUNK_SIZE];
	for (;;) {
		ssize_t n = read(from_fd, buf, sizeof buf);
		if (n == 0)
			return;
		if (n < 0) {
			remove_keeping_errno(to_name);
			err(EX_OSERR, "%s", from_name);
		}
		ssize_t w = write(to_fd, buf, static_cast<size_t>(n));
		if (w != n)
			write_failed(to_name, w, size);
	}
}

int compare_contents(int fd1, uint64_t size1, int fd2, uint64_t size2)
{
	if (size1 != size2)
		return 1;
	uint64_t size = size1;
	if (size > COMPARE_SIZE_LIMIT)
		return 1;

	if (can_map_file(fd1) && can_map_file(fd2)) {
		void *p1 = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd1, 0);
		if (p1 != MAP_FAILED) {
			void *p2 = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd2, 0);
			if (p2 != MAP_FAILED) {
				int rv = memcmp(p1, p2, size);
				munmap(p1, size);
				munmap(p2, size);
				return rv;
			}
			munmap(p1, size);
		}
	}

	char buf1[IO_CHUNK_SIZE];
	char buf2[IO_CHUNK_SIZE];
	int rv;
	(void)lseek(fd1, 0, SEEK_SET);
	(void)lseek(fd2, 0, SEEK_SET);
	for (;;) {
		ssize_t n1 = read(fd1, buf1, sizeof buf1);
		if (n1 == 0) {
			rv = 0;
			break;
		}
		if (n1 < 0) {
			rv = 1;
			break;
		}
		ssize_t n2 = read(fd2, buf2, static_cast<size_t>(n1));
		if (n2 != n1) {
			rv = 1;
			break;
		}
		rv = memcmp(buf1, buf2, static_cast<size_t>(n1));
		if (rv != 0)
			break;
	}
	(void)lseek(fd1, 0, SEEK_SET);
	(void)lseek(fd2, 0, SEEK_SET);
	return rv;
}
