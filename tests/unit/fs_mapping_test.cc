// Which file systems allow memory mapping.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fs_mapping.h"
#include "scratch_dir.h"

namespace {

// Asks fs_allows_mapping about real descriptors and compares the answer with the file system
// behind each one. The helper opens a directory just for the question, and a directory that cannot
// be opened counts as not allowed.
bool allows(const char *path)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return false;
	bool r = fs_allows_mapping(fd);
	close(fd);
	return r;
}

TEST(FsMapping, AllowedOnLocalDiskFileSystemsOnly)
{
	struct statfs sf;
	ASSERT_EQ(statfs("/tmp", &sf), 0);
	// Cut to 32 unsigned bits, so that a value with the top bit set, such as 0x9123683E, compares
	// without regard to the sign of f_type.
	auto magic = static_cast<unsigned int>(sf.f_type);
	bool local = magic == 0xEF53 || magic == 0x58465342 || magic == 0x9123683E;
	// The expected answer follows whatever holds /tmp on this machine.
	EXPECT_EQ(allows("/tmp"), local);
	int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_FALSE(fs_allows_mapping(fd));
	close(fd);
	EXPECT_FALSE(fs_allows_mapping(-1));
}

TEST(FsMapping, MountedTmpfsAndRamfsRefused)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting needs root";
	scratch_dir scratch;
	ASSERT_TRUE(scratch.made());
	const std::string dir = scratch / "mnt";
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	for (const char *type : {"tmpfs", "ramfs"}) {
		if (mount("none", dir.c_str(), type, 0, nullptr) != 0)
			GTEST_SKIP() << "cannot mount " << type << ": " << strerror(errno);
		EXPECT_FALSE(allows(dir.c_str())) << type;
		// Both types use the same directory, so one must be gone before the next is mounted.
		EXPECT_EQ(umount(dir.c_str()), 0);
	}
}

} // namespace
