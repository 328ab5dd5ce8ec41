// File flags: the flag-name parser, the status calls and the setting calls
// on a file system with attributes (ext4) and on one without (ramfs).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fileflags.h"
#include "in_child.h"
#include "scratch_dir.h"

namespace {

TEST(Strtofflags, Table)
{
	constexpr int FAIL = 1;
	struct row {
		const char *list;
		int result;
		unsigned long set;
		unsigned long clr;
		const char *left; ///< where the position stops on failure
	} rows[] = {
		{"", 0, 0, 0, nullptr},
		{"nodump", 0, UF_NODUMP, 0, nullptr},
		{"uchg,uchange,uimmutable", 0, UF_IMMUTABLE, 0, nullptr},
		{"schg", 0, SF_IMMUTABLE, 0, nullptr},
		{"schange,simmutable", 0, SF_IMMUTABLE, 0, nullptr},
		{"uappnd", 0, UF_APPEND, 0, nullptr},
		{"uappend", 0, UF_APPEND, 0, nullptr},
		{"sappnd,sappend", 0, SF_APPEND, 0, nullptr},
		{"nodump,uchg,schg,uappnd,sappnd", 0, UF_NODUMP | UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND, 0,
		 nullptr},
		// negated names add nothing to the set; the later word counts
		{"dump", 0, 0, UF_NODUMP, nullptr},
		{"nouchg,noschange,nouappend,nosappnd", 0, 0, UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND, nullptr},
		{"nodump,dump", 0, 0, UF_NODUMP, nullptr},
		{"nouchg,uchg", 0, UF_IMMUTABLE, 0, nullptr},
		{"nodump,nouchg", 0, UF_NODUMP, UF_IMMUTABLE, nullptr},
		// empty words are skipped
		{"nodump,,uchg,", 0, UF_NODUMP | UF_IMMUTABLE, 0, nullptr},
		{",", 0, 0, 0, nullptr},
		// unknown words: the position is left at the word
		{"bogus", FAIL, 0, 0, "bogus"},
		{"nodump,bogus,uchg", FAIL, UF_NODUMP, 0, "bogus,uchg"},
		{"nodump,uchg,nonodump", FAIL, UF_NODUMP | UF_IMMUTABLE, 0, "nonodump"},
		{"nodump,NODUMP", FAIL, UF_NODUMP, 0, "NODUMP"},
		{"nodump, uchg", FAIL, UF_NODUMP, 0, " uchg"},
		{"nodumpx", FAIL, 0, 0, "nodumpx"},
		{"no", FAIL, 0, 0, "no"},
		{"nodum", FAIL, 0, 0, "nodum"},
		{"uchg,arch", FAIL, UF_IMMUTABLE, 0, "arch"},
	};
	for (const auto &r : rows) {
		// strtofflags takes a pointer to a writable char pointer, so each row runs on its own
		// copy, which also shows whether the text was altered.
		std::string copy = r.list;
		char *p = copy.data();
		// Nonzero starting values catch a parser that adds bits to what the caller left there
		// instead of starting from zero.
		unsigned long set = 0xdead, clr = 0xbeef;
		EXPECT_EQ(strtofflags(&p, &set, &clr), r.result) << r.list;
		EXPECT_EQ(copy, r.list) << "the list was changed";
		// After a failure only the stopping position is compared; the set and clr columns of such
		// rows are not read.
		if (r.result != 0) {
			EXPECT_STREQ(p, r.left) << r.list;
			continue;
		}
		EXPECT_EQ(set, r.set) << r.list;
		EXPECT_EQ(clr, r.clr) << r.list;

		// Without a place for the flags to clear.
		p = copy.data();
		// Reset because the first call already left the expected value here, which would hide a
		// second call that stores nothing.
		set = 0xdead;
		EXPECT_EQ(strtofflags(&p, &set, nullptr), 0) << r.list;
		EXPECT_EQ(set, r.set) << r.list;
	}
}

// A scratch directory on ext4 (the scratch directory's removal clears the
// immutable or append-only attributes that a failing test leaves).
class FileFlags : public ::testing::Test {
protected:
	scratch_dir dir;
	// Mount point of the ramfs test, empty while there is nothing for TearDown to undo.
	std::string mounted;

	// A failed assertion or a skip in here keeps the test body from running.
	void SetUp() override
	{
		ASSERT_TRUE(dir.made());
		struct statfs sf;
		ASSERT_EQ(statfs(dir.path(), &sf), 0);
		if (sf.f_type != EXT4_SUPER_MAGIC)
			GTEST_SKIP() << "the scratch directory is not on ext4";
	}

	// Runs before dir is destroyed, so the mount is gone when the scratch directory is removed.
	// MNT_DETACH lets the unmount succeed even when a failed assertion left a file open on it.
	void TearDown() override
	{
		if (!mounted.empty()) {
			umount2(mounted.c_str(), MNT_DETACH);
			rmdir(mounted.c_str());
		}
	}

	// Uses EXPECT because ASSERT needs a function returning void. The path is returned even after
	// a failure, and the test goes on with it.
	std::string make_file(const char *name)
	{
		std::string path = dir / name;
		int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
		EXPECT_GE(fd, 0) << path;
		if (fd >= 0) {
			EXPECT_EQ(write(fd, "data\n", 5), 5);
			close(fd);
		}
		return path;
	}

	// Reads the inode's attributes through a descriptor of its own, bypassing the functions under
	// test. A failure gives -1, which has every bit set, so a check that a masked bit is 0 fails
	// instead of passing by accident.
	static int get_attrs(const char *path)
	{
		int fd = open(path, O_RDONLY | O_CLOEXEC);
		int attrs = -1;
		if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &attrs) != 0)
			attrs = -1;
		if (fd >= 0)
			close(fd);
		return attrs;
	}
};

TEST_F(FileFlags, StatusFieldsMatchStat)
{
	std::string path = make_file("f");
	struct stat st;
	ASSERT_EQ(stat(path.c_str(), &st), 0);
	file_status by_path, by_fd;
	ASSERT_EQ(file_stat(path.c_str(), &by_path), 0);
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(file_fstat(fd, &by_fd), 0);
	close(fd);
	// Both ways of asking must agree with plain stat. Nothing reads the file's data in between, so
	// the access time can be compared too.
	for (const file_status *sb : {&by_path, &by_fd}) {
		EXPECT_EQ(sb->st_dev, st.st_dev);
		EXPECT_EQ(sb->st_ino, st.st_ino);
		EXPECT_EQ(sb->st_mode, st.st_mode);
		EXPECT_EQ(sb->st_nlink, st.st_nlink);
		EXPECT_EQ(sb->st_uid, st.st_uid);
		EXPECT_EQ(sb->st_gid, st.st_gid);
		EXPECT_EQ(sb->st_size, st.st_size);
		EXPECT_EQ(sb->st_mtim.tv_sec, st.st_mtim.tv_sec);
		EXPECT_EQ(sb->st_mtim.tv_nsec, st.st_mtim.tv_nsec);
		EXPECT_EQ(sb->st_atim.tv_sec, st.st_atim.tv_sec);
		EXPECT_EQ(sb->st_atim.tv_nsec, st.st_atim.tv_nsec);
		EXPECT_EQ(sb->st_flags, 0ul);
	}

	// By path, links are followed.
	std::string link = dir / "link";
	// The link has an inode of its own, so finding the target's number proves that the link was
	// followed.
	ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
	ASSERT_EQ(file_stat(link.c_str(), &by_path), 0);
	EXPECT_EQ(by_path.st_ino, st.st_ino);
	EXPECT_EQ(file_stat((dir / "missing").c_str(), &by_path), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(file_fstat(-1, &by_fd), -1);
	EXPECT_EQ(errno, EBADF);
}

// The inode has one immutable and one append-only attribute, so the user and system forms merge
// and read back as the system form: UF_IMMUTABLE sets FS_IMMUTABLE_FL and returns as SF_IMMUTABLE.
TEST_F(FileFlags, RoundTrip)
{
	bool root = geteuid() == 0;
	// word set -> word read back, attributes on the inode
	struct row {
		unsigned long set;
		unsigned long read;
		int attrs;
		bool needs_root;
	} rows[] = {
		{UF_NODUMP, UF_NODUMP, FS_NODUMP_FL, false},
		{UF_IMMUTABLE, SF_IMMUTABLE, FS_IMMUTABLE_FL, true},
		{SF_IMMUTABLE, SF_IMMUTABLE, FS_IMMUTABLE_FL, true},
		{UF_APPEND, SF_APPEND, FS_APPEND_FL, true},
		{SF_APPEND | UF_NODUMP, SF_APPEND | UF_NODUMP, FS_APPEND_FL | FS_NODUMP_FL, true},
		{UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND | UF_NODUMP, SF_IMMUTABLE | SF_APPEND | UF_NODUMP,
		 FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL, true},
		{0, 0, 0, false},
	};
	// The file system may keep further attributes on the inode, so only these three are compared.
	constexpr int MAPPED = FS_NODUMP_FL | FS_IMMUTABLE_FL | FS_APPEND_FL;
	std::string path = make_file("f");
	for (const auto &r : rows) {
		if (r.needs_root && !root)
			continue;
		{
			SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << r.set);
			// Opened before the flags are set and kept until they are cleared. Read-only is enough
			// for the calls, and an immutable file could not be opened for writing.
			int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
			ASSERT_GE(fd, 0);
			ASSERT_EQ(fchflags(fd, r.set), 0) << strerror(errno);
			file_status sb;
			ASSERT_EQ(file_fstat(fd, &sb), 0);
			EXPECT_EQ(sb.st_flags, r.read);
			ASSERT_EQ(file_stat(path.c_str(), &sb), 0);
			EXPECT_EQ(sb.st_flags, r.read);
			EXPECT_EQ(get_attrs(path.c_str()) & MAPPED, r.attrs);
			// Cleared again, so that the file may be written and removed.
			EXPECT_EQ(fchflags(fd, 0), 0);
			close(fd);
		}
	}
	// The rows that need no root have run by now, and their failures still count; the skip only
	// reports that the others were passed over.
	if (!root)
		GTEST_SKIP() << "immutable and append-only need root; only nodump was checked";
}

TEST_F(FileFlags, OtherAttributesKept)
{
	std::string path = make_file("f");
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	int attrs;
	ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &attrs), 0);
	// An attribute with no counterpart among the five flags: fchflags has to read the inode's
	// attributes and change only its own bits, or this one is lost.
	attrs |= FS_NOATIME_FL;
	ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &attrs), 0);
	// Read back from the inode rather than taken from attrs, so the comparisons below start from
	// what the file system really stored.
	int before = get_attrs(path.c_str());

	ASSERT_EQ(fchflags(fd, UF_NODUMP), 0);
	EXPECT_EQ(get_attrs(path.c_str()), before | FS_NODUMP_FL);
	ASSERT_EQ(fchflags(fd, 0), 0);
	EXPECT_EQ(get_attrs(path.c_str()), before & ~FS_NODUMP_FL);
	// The comparisons with before would also hold if the attribute had never been stored; this
	// shows that it was there and survived.
	EXPECT_NE(get_attrs(path.c_str()) & FS_NOATIME_FL, 0);
	close(fd);
}

TEST_F(FileFlags, Errors)
{
	std::string path = make_file("f");
	// A bit outside the five is refused before anything changes.
	for (unsigned long bad : {0x8ul, 0x10000ul, UF_NODUMP | 0x80000ul, 1ul << 40}) {
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		errno = 0;
		EXPECT_EQ(fchflags(fd, bad), -1);
		EXPECT_EQ(errno, EOPNOTSUPP);
		close(fd);
		// Matters most for UF_NODUMP | 0x80000, where applying the valid half before refusing
		// would leave nodump set. The value 1ul << 40 catches a check made after narrowing to 32
		// bits, where it would become 0 and pass.
		EXPECT_EQ(get_attrs(path.c_str()) & FS_NODUMP_FL, 0);
	}
	// Other failures keep their error numbers.
	EXPECT_EQ(fchflags(-1, UF_NODUMP), -1);
	EXPECT_EQ(errno, EBADF);
}

TEST_F(FileFlags, NotOwnerIsPermissionError)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root to act as another user";
	std::string path = make_file("f");
	// The other user must be able to search the directory, or the open below fails before fchflags
	// is reached.
	ASSERT_EQ(chmod(dir.path(), 0755), 0);
	// The result is 0 for the expected EPERM, 1 for any other outcome of fchflags and 2 when the
	// preparation failed.
	int result = in_child([&] {
		// The group goes first, because after giving up the root user the process may no longer
		// change it. Setting the real, effective and saved ids leaves no way back, hence the
		// child.
		if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
			return 2;
		int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd < 0)
			return 2;
		errno = 0;
		int r = fchflags(fd, UF_NODUMP);
		return r == -1 && errno == EPERM ? 0 : 1;
	});
	EXPECT_EQ(result, 0) << "expected EPERM from a user who does not own the file";
}

TEST_F(FileFlags, NoAttributesOnRamfs)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "mounting ramfs needs root";
	// Set before the mount, so that TearDown cleans up whichever later assertion fails.
	mounted = dir / "ramfs";
	ASSERT_EQ(mkdir(mounted.c_str(), 0755), 0);
	if (mount("none", mounted.c_str(), "ramfs", 0, nullptr) != 0) {
		rmdir(mounted.c_str());
		// Nothing was mounted and the directory is already removed, so TearDown has to leave it
		// alone.
		mounted.clear();
		GTEST_SKIP() << "cannot mount ramfs: " << strerror(errno);
	}
	std::string path = mounted + "/f";
	int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	// Even 0, which asks for no flag at all, must be refused here rather than reported as done.
	for (unsigned long flags : {UF_NODUMP, SF_IMMUTABLE, 0ul}) {
		errno = 0;
		EXPECT_EQ(fchflags(fd, flags), -1);
		EXPECT_EQ(errno, EOPNOTSUPP);
	}
	file_status sb;
	// Reading the status still succeeds without attributes: the flags are simply 0, and only
	// setting them is an error.
	ASSERT_EQ(file_fstat(fd, &sb), 0);
	EXPECT_EQ(sb.st_flags, 0ul);
	close(fd);
}

} // namespace
