// File flags: the flags word of a file, its parser, and the calls that set it.
#pragma once

#include <sys/types.h>
#include <time.h>

/// Bits of the flags word. On Linux they map onto the inode attributes:
/// UF_NODUMP to nodump, both immutable bits to immutable, both append bits
/// to append-only.
inline constexpr unsigned long UF_NODUMP = 0x1;
inline constexpr unsigned long UF_IMMUTABLE = 0x2;
inline constexpr unsigned long UF_APPEND = 0x4;
inline constexpr unsigned long SF_IMMUTABLE = 0x20000;
inline constexpr unsigned long SF_APPEND = 0x40000;

/// Replaces the flags of the file open on fd by flags. Only the three
/// attributes above change; every other attribute stays. 0 on success; -1
/// with errno, EOPNOTSUPP for a bit outside the five above or a file system
/// that keeps no attributes.
int fchflags(int fd, unsigned long flags);

/// The status of a file with its flags word, from a single statx call.
/// The time fields are named so that st_atime and st_mtime (the seconds)
/// read as with struct stat.
struct file_status {
	dev_t st_dev;
	ino_t st_ino;
	mode_t st_mode;
	nlink_t st_nlink;
	uid_t st_uid;
	gid_t st_gid;
	off_t st_size;
	blkcnt_t st_blocks; ///< 512-byte blocks allocated
	struct timespec st_atim;
	struct timespec st_mtim;
	struct timespec st_btim; ///< birth; 0 where the file system keeps none
	unsigned long st_flags; ///< 0 where the file system keeps no attributes
};

/// Status of the file at path, following symbolic links. 0, or -1 with errno.
int file_stat(const char *path, file_status *sb);

/// Status of the file at path itself: a symbolic link is not followed.
/// 0, or -1 with errno.
int file_lstat(const char *path, file_status *sb);

/// Status of name taken in dir_fd; flags 0, AT_SYMLINK_NOFOLLOW or
/// AT_EMPTY_PATH, as fstatat. 0, or -1 with errno.
int file_statat(int dir_fd, const char *name, file_status *sb, int flags);

/// Status of the file open on fd. 0, or -1 with errno.
int file_fstat(int fd, file_status *sb);

/// Parses the comma-separated flag names at *stringp into *setp (and the
/// negated names, "dump" and "no" before any other name, into *clrp, which
/// may be null); for a flag named both ways the later word counts. Empty
/// words are skipped, so an empty list is the empty set. The list itself is
/// not changed. 0 on success, *stringp then at its end; 1 on an unknown
/// word, with *stringp left at the start of that word.
int strtofflags(char **stringp, unsigned long *setp, unsigned long *clrp);
