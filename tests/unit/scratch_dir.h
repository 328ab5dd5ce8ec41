// A scratch directory for one test: made afresh under $TMPDIR (or /tmp) and
// removed, with all it holds, when the test ends.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <linux/fs.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

class scratch_dir {
public:
	/// Makes the directory (mode 0700); a failure fails the test, and
	/// made() is then false.
	scratch_dir()
	{
		const char *base = getenv("TMPDIR");
		std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/unit.XXXXXX";
		if (mkdtemp(tmpl.data()) != nullptr)
			root = tmpl;
		else
			ADD_FAILURE() << "cannot make a scratch directory in " << tmpl;
	}

	/// Removes the tree without following links or entering other file
	/// systems (a test unmounts what it mounted); the immutable and
	/// append-only attributes that a test may have left are cleared first.
	~scratch_dir()
	{
		if (made() && nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
			ADD_FAILURE() << "could not remove " << root;
	}

	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;

	bool made() const { return !root.empty(); }
	const char *path() const { return root.c_str(); }
	const std::string &str() const { return root; }

	/// The path of name inside the directory.
	std::string operator/(std::string_view name) const { return root + "/" + std::string(name); }

private:
	static int remove_entry(const char *path, const struct stat *sb, int, struct FTW *)
	{
		if (S_ISREG(sb->st_mode) || S_ISDIR(sb->st_mode)) {
			int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
			int attrs;
			if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &attrs) == 0 &&
			    (attrs & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
				attrs &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
				ioctl(fd, FS_IOC_SETFLAGS, &attrs);
			}
			if (fd >= 0)
				close(fd);
		}
		return remove(path);
	}

	std::string root;
};
