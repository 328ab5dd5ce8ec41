// Telling files apart by their inode: the same-inode test of two statuses,
// and whether a name in a directory still leads to a file already held.
#pragma once

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

/// true when both statuses (struct stat, file_status, or anything with
/// st_dev and st_ino) describe one file.
template <class A, class B>
constexpr bool same_inode(const A &a, const B &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// true when path, followed as the system follows it, reaches the file
/// open on held_fd: a component that another user swapped for a link since
/// makes it reach another file, or none.
inline bool path_reaches(const char *path, int held_fd)
{
	struct stat at_path, held;
	return stat(path, &at_path) == 0 && fstat(held_fd, &held) == 0 && same_inode(at_path, held);
}

/// true when name, taken in dir_fd (AT_FDCWD for the working directory) and
/// not followed if it is a symbolic link, is still the file whose status is
/// held: another user who can write the directory may have put something
/// else there since. false with errno: ESTALE when it leads to another
/// file, that of fstatat when it cannot be looked at.
template <class S>
bool name_leads_to(int dir_fd, const char *name, const S &held)
{
	struct stat at_name;
	if (fstatat(dir_fd, name, &at_name, AT_SYMLINK_NOFOLLOW) != 0)
		return false;
	if (same_inode(at_name, held))
		return true;
	errno = ESTALE;
	return false;
}
