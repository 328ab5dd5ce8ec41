// File-system type names, and which file systems allow memory mapping.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fstypename.h"
#include "scratch_dir.h"

namespace {

// Checks the name reported for the file system behind a descriptor, and whether files on it may be
// mapped. name_of opens a directory and turns each failure into a text of its own, so a failed
// comparison also tells which step went wrong. Where the answer depends on the machine, a test
// works it out from statfs or is skipped; the mount test makes its own file systems, for which it
// needs root.
std::string name_of(const char *path)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (fd < 0)
		return "open failed";
	char name[MFSNAMELEN];
	// A non-zero filling makes a missing terminator show: memchr then finds no NUL and the buffer
	// is not read as a string.
	memset(name, 'x', sizeof name);
	int r = fstypename(fd, name);
	close(fd);
	if (r != 0)
		return "fstypename failed";
	if (memchr(name, '\0', sizeof name) == nullptr)
		return "unterminated";
	return name;
}

TEST(Fstypename, Ext4)
{
	// ext2, ext3 and ext4 share one magic number.
	struct statfs sf;
	if (statfs("/tmp", &sf) != 0 || sf.f_type != 0xEF53)
		GTEST_SKIP() << "/tmp is not on ext2/3/4 here";
	EXPECT_EQ(name_of("/tmp"), "ext4");
}

TEST(Fstypename, OtherFileSystems)
{
	EXPECT_EQ(name_of("/proc"), "unknown");

	char name[MFSNAMELEN];
	errno = 0;
	EXPECT_EQ(fstypename(-1, name), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST(Fstypename, MountedTmpfsAndRamfs)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting needs root";
	scratch_dir scratch;
	ASSERT_TRUE(scratch.made());
	const std::string dir = scratch / "mnt";
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	struct row {
		const char *type;
		const char *name;
	} rows[] = {{"tmpfs", "tmpfs"}, {"ramfs", "unknown"}};
	for (const auto &r : rows) {
		// Both types share one mount point, so each is unmounted before the next round. The size
		// option goes to tmpfs only.
		if (mount("none", dir.c_str(), r.type, 0, r.type == std::string("tmpfs") ? "size=1m" : nullptr) != 0)
			GTEST_SKIP() << "cannot mount " << r.type << ": " << strerror(errno);
		EXPECT_EQ(name_of(dir.c_str()), r.name) << r.type;
		EXPECT_EQ(umount(dir.c_str()), 0);
	}
}

TEST(Fstypename, MappingAllowedOnLocalDiskFileSystemsOnly)
{
	struct statfs sf;
	ASSERT_EQ(statfs("/tmp", &sf), 0);
	auto magic = static_cast<unsigned int>(sf.f_type);
	// Worked out from the type number of /tmp, so the test holds whatever /tmp is on.
	bool local = magic == 0xEF53 || magic == 0x58465342 || magic == 0x9123683E;
	int fd = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fs_allows_mapping(fd), local);
	close(fd);
	fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_FALSE(fs_allows_mapping(fd));
	close(fd);
	EXPECT_FALSE(fs_allows_mapping(-1));
}

} // namespace
