// File flags on Linux: the flags word maps onto the inode attributes that
// FS_IOC_GETFLAGS/FS_IOC_SETFLAGS reach, and statx reports them.
#include "fileflags.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>


namespace {

constexpr unsigned long KNOWN_FLAGS = UF_NODUMP | UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;

// The attributes that the flags word stands for; all others are kept.
constexpr int MAPPED_ATTRS = FS_NODUMP_FL | FS_IMMUTABLE_FL | FS_APPEND_FL;

int status_from_statx(int dirfd, const char *path, int how, file_status *sb)
{
	struct statx stx;
	if (statx(dirfd, path, how, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0)
		return -1;
	sb->st_dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
	sb->st_ino = stx.stx_ino;
	sb->st_mode = stx.stx_mode;
	sb->st_nlink = stx.stx_nlink;
	sb->st_uid = stx.stx_uid;
	sb->st_gid = stx.stx_gid;
	sb->st_size = static_cast<off_t>(stx.stx_size);
	sb->st_blocks = static_cast<blkcnt_t>(stx.stx_blocks);
	sb->st_atim = {stx.stx_atime.tv_sec, stx.stx_atime.tv_nsec};
	sb->st_mtim = {stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
	if ((stx.stx_mask & STATX_BTIME) != 0)
		sb->st_btim = {stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec};
	else
		sb->st_btim = {0, 0};

	// Only attributes the file system reports on count; one that keeps
	// none reads as no flags.
	uint64_t attrs = stx.stx_attributes & stx.stx_attributes_mask;
	unsigned long flags = 0;
	if (attrs & STATX_ATTR_NODUMP)
		flags |= UF_NODUMP;
	if (attrs & STATX_ATTR_IMMUTABLE)
		flags |= SF_IMMUTABLE;
	if (attrs & STATX_ATTR_APPEND)
		flags |= SF_APPEND;
	sb->st_flags = flags;
	return 0;
}

// A file system without attributes answers the ioctl in several ways; all
// of them mean the same to the caller.
int attribute_failure()
{
	if (errno == ENOTTY || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EINVAL)
		errno = EOPNOTSUPP;
	return -1;
}

} // namespace

int file_stat(const char *path, file_status *sb)
{
	return status_from_statx(AT_FDCWD, path, 0, sb);
}

int file_lstat(const char *path, file_status *sb)
{
	return status_from_statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, sb);
}

int file_statat(int dir_fd, const char *name, file_status *sb, int flags)
{
	return status_from_statx(dir_fd, name, flags, sb);
}

int file_fstat(int fd, file_status *sb)
{
	return status_from_statx(fd, "", AT_EMPTY_PATH, sb);
}

int fchflags(int fd, unsigned long flags)
{
	if ((flags & ~KNOWN_FLAGS) != 0) {
		errno = EOPNOTSUPP;
		return -1;
	}
	int wanted = 0;
	if (flags & UF_NODUMP)
		wanted |= FS_NODUMP_FL;
	if (flags & (UF_IMMUTABLE | SF_IMMUTABLE))
		wanted |= FS_IMMUTABLE_FL;
	if (flags & (UF_APPEND | SF_APPEND))
		wanted |= FS_APPEND_FL;

	// The kernel reads and writes an int, whatever the request's encoded
	// size says.
	int attrs;
	if (ioctl(fd, FS_IOC_GETFLAGS, &attrs) != 0)
		return attribute_failure();
	int updated = (attrs & ~MAPPED_ATTRS) | wanted;
	if (updated == attrs)
		return 0;
	if (ioctl(fd, FS_IOC_SETFLAGS, &updated) != 0)
		return attribute_failure();
	return 0;
}
