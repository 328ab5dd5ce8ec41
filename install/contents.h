// install's copy engine: the contents of one open file written into
// another, or compared with another's, by the fastest route that the pair
// allows, and what a run learns of its devices on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "device_answers.h"
#include "digest.h"

/// Files above this size are never compared: they count as different.
inline constexpr uint64_t COMPARE_SIZE_LIMIT = 16777216;
inline constexpr size_t IO_CHUNK_SIZE = 65536;

/// An open file for the copy and compare routines.
struct open_file {
	int fd;
	uint64_t size; ///< byte count from the file's status
	dev_t dev;     ///< the device that holds it
	bool holes = false; ///< fewer blocks than its size: a sparse file
};

/// What a copy reports: nothing failed, or which call failed and why. The
/// copy removes nothing: its caller's failure path does.
struct copy_report {
	enum failure_type : uint8_t {
		none,
		read,        ///< reading the source
		seek_source, ///< moving in the source
		write,       ///< writing to, moving in or sizing the new file
		short_write, ///< a write that wrote less than asked
	} failure = none;
	int error = 0;       ///< the failed call's errno
	int64_t written = 0; ///< short_write: what the write returned
	int64_t asked = 0;   ///< short_write: the size of the whole source
	bool ok() const { return failure == none; }
};

/// Writes the whole contents of from into to_fd, a new empty file; both at
/// offset 0: a clone where the file system shares extents, else a copy in
/// the kernel, else reads and writes of IO_CHUNK_SIZE. Holes of a sparse
/// source stay holes. With digest, every byte of the contents (holes as
/// zeros) goes into it, the data read once (a clone's from the new file). Reports the first failure as
/// the loop of IO_CHUNK_SIZE reads and writes would.
copy_report copy_contents(device_answers &devices, const open_file &from, int to_fd,
			  digest_state *digest = nullptr);

/// 0 when both open files hold the same bytes; non-zero when they differ or
/// cannot be compared (also for sizes above COMPARE_SIZE_LIMIT, and for a
/// file that shrinks or grows while it is read). By reads only, never a
/// mapping. Never exits; the files' offsets are left as they were. With digest, the bytes of a that were read go into it: all of them when
/// the result is 0.
int compare_contents(const open_file &a, const open_file &b,
		     digest_state *digest = nullptr);

