// Copying and comparing the contents of open files, by the fastest route
// that the pair of files allows. A copy clones the whole file where the file
// system shares extents, else copies inside the kernel, data segment by data
// segment, else reads and writes IO_CHUNK_SIZE bytes at a time; a route that
// is refused hands over to the next. A comparison reads both files into two
// buffers.
//
// Neither maps a file: a mapping of a file that another process truncates
// ends the program with SIGBUS at the first page past the new end, and on
// ext4, files in the page cache, it was slower anyway (a copy: 4 KiB
// 0.022 ms against 0.006 ms in the kernel, 8 MiB 4.4 ms against 3.9 ms; a
// comparison of equal files: 4 MiB 1.41 ms against 1.35 ms by reads,
// 16 MiB 4.11 ms against 3.83 ms).
#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "contents.h"

namespace {

// The largest count asked of one in-kernel copy.
constexpr size_t KERNEL_COPY_CHUNK = size_t{1} << 30;

// The answers of dev, made empty when it is new; null when the table is full.
device_answers::answer *answers_of(device_answers &devices, dev_t dev)
{
	for (int i = 0; i < devices.count; i++)
		if (devices.known[i].dev == dev)
			return &devices.known[i];
	if (devices.count == device_answers::REMEMBERED)
		return nullptr;
	devices.known[devices.count] = {dev, false};
	return &devices.known[devices.count++];
}

// Errors of an in-kernel copy that are the new file's alone: no room, or
// the file-size limit. The copy stops as the loop's write would.
bool target_full(int e)
{
	return e == ENOSPC || e == EDQUOT || e == EFBIG;
}

copy_report target_error(int e)
{
	return {copy_report::write, e, 0, 0};
}

// An in-kernel copy failed with e after moving moved bytes of the current
// run of data: the loop would have written that run in IO_CHUNK_SIZE
// chunks, so its failing write is a short one of the bytes past the last
// whole chunk, or, on a chunk boundary, the next write, failing with e.
copy_report cut_short(int e, off_t moved, int64_t size)
{
	auto in_chunk = static_cast<int64_t>(moved % static_cast<off_t>(IO_CHUNK_SIZE));
	if (in_chunk == 0)
		return target_error(e);
	return {copy_report::short_write, 0, in_chunk, size};
}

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

// The whole file cloned into to_fd, sharing its extents: true when done;
// false when the file system refused (remembered for the source's device
// where no file of it can be cloned) or failed (*failure set when the
// failure is the new file's). Every other error hands over to the copy,
// which reports any failure of its own: a clone that hits the file-size
// limit thus stops where the loop would.
bool clone_file(device_answers &devices, const open_file &from, int to_fd, copy_report *failure)
{
	device_answers::answer *known = answers_of(devices, from.dev);
	if (known != nullptr && known->clone_refused)
		return false;
	if (ioctl(to_fd, FICLONE, from.fd) == 0)
		return true;
	int e = errno;
	// Source and target are on one mount here: the file system itself
	// cannot clone.
	if (known != nullptr && (e == EOPNOTSUPP || e == ENOTTY))
		known->clone_refused = true;
	// No room for the new file's extents is the new file's failure; any
	// other (an I/O error, of either file) the copy that follows meets
	// and names as the loop would.
	if (e == ENOSPC || e == EDQUOT)
		*failure = target_error(e);
	return false;
}

// The digest of a cloned file, read once through the new file's own
// descriptor: the clone holds the source's extents as they were when it was
// made, which is what is installed, whatever was written to the source
// since. A read that fails is told as the loop's read of the source would
// be: the extents are the source's.
copy_report digest_clone(int to_fd, digest_state *digest)
{
	char buf[IO_CHUNK_SIZE];
	for (off_t pos = 0;;) {
		ssize_t n = pread(to_fd, buf, sizeof buf, pos);
		if (n < 0)
			return {copy_report::read, errno, 0, 0};
		if (n == 0)
			return {};
		digest_update(digest, buf, static_cast<size_t>(n));
		pos += n;
	}
}

// Where a copy stands in the source, which it copies to its end as it is
// found then, whatever size its status gave. A source with fewer blocks
// than its size has holes (sparse): they are skipped, so that they stay
// holes in the new file, and the size is set at the end.
struct copy_position {
	off_t pos = 0;
	off_t run = 0; ///< where the current run of data began: the loop's chunks count from there
	off_t data = 0, hole = -1; ///< sparse: the current stretch of data
	bool sparse = false;
	bool skipped = false; ///< a hole was skipped: the new file's size is set at the end
};

// Sparse: at the end of a stretch of data, moves to the next one (the new
// file's offset too, for the loop, which writes through it), and cuts want
// to what is left of the stretch. Where the file system cannot tell, the
// copy goes on from pos as of a file without holes.
copy_report step_over_holes(const open_file &from, int to_fd, copy_position &at, bool by_loop,
			    digest_state *digest, size_t &want)
{
	if (at.pos >= at.hole) {
		if (!next_data(from.fd, at.pos, static_cast<off_t>(from.size), &at.data, &at.hole)) {
			at.sparse = false;
			if (lseek(from.fd, at.pos, SEEK_SET) < 0)
				return {copy_report::seek_source, errno, 0, 0};
			return {};
		}
		if (at.data > at.pos) {
			if (by_loop && lseek(to_fd, at.data, SEEK_SET) < 0)
				return target_error(errno);
			if (digest != nullptr)
				digest_zeros(digest, at.data - at.pos);
			at.pos = at.data;
			at.skipped = true;
		}
		at.run = at.pos;
	}
	if (at.hole > at.pos && static_cast<off_t>(want) > at.hole - at.pos)
		want = static_cast<size_t>(at.hole - at.pos);
	return {};
}

// The in-kernel route: true when it ended (r tells how), false when the
// kernel refused, or failed where it does not say whether reading or
// writing (an I/O error): the loop then goes on from at.pos, and tells
// which, as it would have. It works through the files' offsets, which the
// in-kernel copy left at 0 or at the last run: they are set here.
bool copy_in_kernel(const open_file &from, int to_fd, copy_position &at, copy_report &r)
{
	auto size = static_cast<int64_t>(from.size);
	for (;;) {
		size_t want = KERNEL_COPY_CHUNK;
		if (at.sparse && !(r = step_over_holes(from, to_fd, at, false, nullptr, want)).ok())
			return true;
		off_t in = at.pos, out = at.pos;
		ssize_t n = copy_file_range(from.fd, &in, to_fd, &out, want, 0);
		if (n < 0 && !target_full(errno)) {
			if (lseek(from.fd, at.pos, SEEK_SET) < 0)
				r = {copy_report::seek_source, errno, 0, 0};
			else if (lseek(to_fd, at.pos, SEEK_SET) < 0)
				r = target_error(errno);
			return !r.ok();
		}
		if (n < 0) {
			r = cut_short(errno, at.pos - at.run, size);
			return true;
		}
		if (n == 0)
			return true;
		at.pos += n;
		// One in-kernel copy reaches the end as it is when the copy runs:
		// ending at the size the status gave, it needs no call to find the
		// end. (The loop's chunks would end there whatever the end.)
		if (!at.sparse && at.pos == size)
			return true;
	}
}

// The loop of IO_CHUNK_SIZE reads and writes, through the files' offsets;
// with digest, every byte read goes into it (holes as zeros).
copy_report copy_by_loop(const open_file &from, int to_fd, copy_position &at, digest_state *digest)
{
	auto size = static_cast<int64_t>(from.size);
	char buf[IO_CHUNK_SIZE];
	for (;;) {
		size_t want = sizeof buf;
		if (at.sparse) {
			copy_report r = step_over_holes(from, to_fd, at, true, digest, want);
			if (!r.ok())
				return r;
		}
		ssize_t n = read(from.fd, buf, want);
		if (n < 0)
			return {copy_report::read, errno, 0, 0};
		if (n == 0)
			return {};
		ssize_t w = write(to_fd, buf, static_cast<size_t>(n));
		if (w < 0)
			return target_error(errno);
		if (w != n)
			return {copy_report::short_write, 0, w, size};
		if (digest != nullptr)
			digest_update(digest, buf, static_cast<size_t>(n));
		at.pos += n;
	}
}

// Copies by the in-kernel route, or by the loop when a digest wants the
// bytes (one read for both) or the kernel refuses. A failure is reported
// to the caller, which removes what it made.
copy_report copy_data(const open_file &from, int to_fd, digest_state *digest)
{
	copy_position at;
	at.sparse = from.holes;
	copy_report r;
	if (digest != nullptr || !copy_in_kernel(from, to_fd, at, r))
		r = copy_by_loop(from, to_fd, at, digest);
	if (!r.ok())
		return r;
	if (at.skipped && ftruncate(to_fd, at.pos) < 0)
		return target_error(errno);
	return {};
}

} // namespace

copy_report copy_contents(device_answers &devices, const open_file &from, int to_fd,
			  digest_state *digest)
{
	copy_report failure;
	if (from.size > 0 && clone_file(devices, from, to_fd, &failure))
		return digest != nullptr ? digest_clone(to_fd, digest) : failure;
	if (!failure.ok())
		return failure;
	return copy_data(from, to_fd, digest);
}

int compare_contents(const open_file &a, const open_file &b,
		     digest_state *digest)
{
	if (a.size != b.size)
		return 1;
	uint64_t size = a.size;
	if (size > COMPARE_SIZE_LIMIT)
		return 1;

	// Read at offsets, so that the files' own offsets stay where they are.
	// The last chunk asks one byte more of each file than the size leaves:
	// a short read then tells the end without another call, and a file
	// that grew since its status was taken, either of them, differs. One
	// that shrank ends early and differs too; the digest is of the bytes
	// read, which are what is kept.
	char buf1[IO_CHUNK_SIZE];
	char buf2[IO_CHUNK_SIZE];
	auto end = static_cast<off_t>(size);
	for (off_t pos = 0;;) {
		size_t want = sizeof buf1;
		if (pos <= end && end - pos < static_cast<off_t>(want))
			want = static_cast<size_t>(end - pos) + 1;
		ssize_t n1 = pread(a.fd, buf1, want, pos);
		if (n1 < 0)
			return 1;
		// A read of a cut short before the end is read on from there;
		// b's bytes past it are read again then.
		ssize_t n2 = pread(b.fd, buf2, want, pos);
		if (n2 < n1 || memcmp(buf1, buf2, static_cast<size_t>(n1)) != 0)
			return 1;
		// a ends: equal only at the size, where b ends too.
		if (n1 == 0)
			return pos == end && n2 == 0 ? 0 : 1;
		if (digest != nullptr)
			digest_update(digest, buf1, static_cast<size_t>(n1));
		pos += n1;
		if (static_cast<size_t>(n1) < want && pos == end)
			return n2 == n1 ? 0 : 1;
	}
}
