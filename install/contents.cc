// Copying and comparing the contents of open files: through one memory
// mapping of the whole file where the file system allows it and the file is
// small enough, else in reads of IO_CHUNK_SIZE bytes.
#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "fs_mapping.h"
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

[[noreturn]] void target_failed(const char *to_name)
{
	remove_keeping_errno(to_name);
	err(EX_OSERR, "%s", to_name);
}

// The answers of fs_allows_mapping by device: every file of a run on one
// device gets the same answer, so the file system is asked once.
struct device_answer {
	dev_t dev;
	bool allows;
};
constexpr int REMEMBERED_DEVICES = 4;
device_answer answers[REMEMBERED_DEVICES];
int answered;

// Where the source has holes, the next stretch of data from pos: [*data,
// *hole). false when the file system cannot tell; *data == *hole at the end.
bool next_data(int fd, off_t pos, off_t end, off_t *data, off_t *hole)
{
	off_t d = lseek(fd, pos, SEEK_DATA);
	if (d < 0) {
		// Nothing but a hole up to the end.
		if (errno != ENXIO || lseek(fd, end, SEEK_SET) < 0)
			return false;
		*data = *hole = end;
		return true;
	}
	off_t h = lseek(fd, d, SEEK_HOLE);
	if (h < 0 || lseek(fd, d, SEEK_SET) < 0)
		return false;
	*data = d;
	*hole = h;
	return true;
}

// The bytes of a hole, for a digest.
void digest_zeros(digest_state *digest, off_t count)
{
	static constexpr char zeros[4096] = {};
	for (; count > 0; count -= static_cast<off_t>(sizeof zeros))
		digest_update(digest, zeros, count < static_cast<off_t>(sizeof zeros) ? static_cast<size_t>(count) : sizeof zeros);
}

} // namespace

bool can_map_file(const install_settings &s, int fd, dev_t dev)
{
	if (s.no_mmap)
		return false;
	for (int i = 0; i < answered; i++)
		if (answers[i].dev == dev)
			return answers[i].allows;
	errno = 0;
	bool allows = fs_allows_mapping(fd);
	// A failed query is not remembered: the next file asks again.
	if (allows || errno == 0) {
		if (answered < REMEMBERED_DEVICES)
			answers[answered++] = {dev, allows};
	}
	return allows;
}

void copy_contents(const install_settings &s, const open_file &from, const char *from_name, int to_fd,
		   const char *to_name, digest_state *digest)
{
	auto size = static_cast<int64_t>(from.size);
	// A mapping would write the holes of a sparse source out as zeros.
	if (size <= COPY_MAP_LIMIT && !from.holes && can_map_file(s, from.fd, from.dev)) {
		void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, from.fd, 0);
		if (p != MAP_FAILED) {
			ssize_t n = write(to_fd, p, static_cast<size_t>(size));
			if (n != size)
				write_failed(to_name, n, size);
			if (digest != nullptr)
				digest_update(digest, p, static_cast<size_t>(size));
			munmap(p, static_cast<size_t>(size));
			return;
		}
	}

	// A source with fewer blocks than its size has holes: they are skipped
	// by seeking, so that they stay holes in the new file, and the size is
	// set at the end.
	bool sparse = from.holes;
	off_t pos = 0, data = 0, hole = -1;
	bool skipped = false;

	char buf[IO_CHUNK_SIZE];
	for (;;) {
		size_t want = sizeof buf;
		if (sparse) {
			if (pos >= hole) {
				if (!next_data(from.fd, pos, size, &data, &hole)) {
					sparse = false;
					if (lseek(from.fd, pos, SEEK_SET) < 0)
						err(EX_OSERR, "lseek: %s", from_name);
					continue;
				}
				if (data > pos) {
					if (lseek(to_fd, data, SEEK_SET) < 0)
						target_failed(to_name);
					if (digest != nullptr)
						digest_zeros(digest, data - pos);
					pos = data;
					skipped = true;
				}
			}
			if (hole > pos && static_cast<off_t>(want) > hole - pos)
				want = static_cast<size_t>(hole - pos);
		}
		ssize_t n = read(from.fd, buf, want);
		if (n == 0)
			break;
		if (n < 0) {
			remove_keeping_errno(to_name);
			err(EX_OSERR, "%s", from_name);
		}
		ssize_t w = write(to_fd, buf, static_cast<size_t>(n));
		if (w != n)
			write_failed(to_name, w, size);
		if (digest != nullptr)
			digest_update(digest, buf, static_cast<size_t>(n));
		pos += n;
	}
	if (skipped && ftruncate(to_fd, pos) < 0)
		target_failed(to_name);
}

int compare_contents(const install_settings &s, const open_file &a, const open_file &b, digest_state *digest)
{
	if (a.size != b.size)
		return 1;
	uint64_t size = a.size;
	if (size > COMPARE_SIZE_LIMIT)
		return 1;

	if (can_map_file(s, a.fd, a.dev) && can_map_file(s, b.fd, b.dev)) {
		void *p1 = mmap(nullptr, size, PROT_READ, MAP_SHARED, a.fd, 0);
		if (p1 != MAP_FAILED) {
			void *p2 = mmap(nullptr, size, PROT_READ, MAP_SHARED, b.fd, 0);
			if (p2 != MAP_FAILED) {
				int rv = memcmp(p1, p2, size);
				if (rv == 0 && digest != nullptr)
					digest_update(digest, p1, size);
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
	(void)lseek(a.fd, 0, SEEK_SET);
	(void)lseek(b.fd, 0, SEEK_SET);
	for (;;) {
		ssize_t n1 = read(a.fd, buf1, sizeof buf1);
		if (n1 == 0) {
			rv = 0;
			break;
		}
		if (n1 < 0) {
			rv = 1;
			break;
		}
		ssize_t n2 = read(b.fd, buf2, static_cast<size_t>(n1));
		if (n2 != n1) {
			rv = 1;
			break;
		}
		rv = memcmp(buf1, buf2, static_cast<size_t>(n1));
		if (rv != 0)
			break;
		if (digest != nullptr)
			digest_update(digest, buf1, static_cast<size_t>(n1));
	}
	(void)lseek(a.fd, 0, SEEK_SET);
	(void)lseek(b.fd, 0, SEEK_SET);
	return rv;
}
