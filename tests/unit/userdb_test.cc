// The strict reader of passwd and group files: which lines count, lookups
// by name and by id, lines that straddle the read buffer, and the refusal
// of links and of files that are not regular.
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diagnostics.h"
#include "userdb.h"

namespace {

// Checks the line parser alone, without any file. A passwd line needs exactly 7 fields and a group
// line exactly 4; the name and id of a refused row are placeholders that are not compared.
TEST(UserDbLine, TakesOnlyWellFormedLines)
{
	struct row {
		db_file kind;
		// A view can carry a NUL inside the line: the row with "u\0v" gives its length, 12, since
		// a plain literal would end after "u".
		std::string_view line;
		bool taken;
		std::string_view name;
		// The largest id taken is 4294967294. One more is (uint32_t)-1, which calls such as chown
		// read as "leave unchanged", so it is refused like a number that overflows.
		uint32_t id;
	} rows[] = {
		{db_file::passwd, "root:x:0:0:root:/root:/bin/sh", true, "root", 0},
		{db_file::passwd, "build:*:4294967294:7:::", true, "build", 4294967294u},
		{db_file::group, "wheel:x:10:root,build", true, "wheel", 10},
		{db_file::group, "empty::99:", true, "empty", 99},
		{db_file::passwd, "root:x:0:0:root:/root", false, {}, 0},           // 6 fields
		{db_file::passwd, "root:x:0:0:root:/root:/bin/sh:x", false, {}, 0}, // 8 fields
		{db_file::group, "wheel:x:10", false, {}, 0},
		{db_file::group, "wheel:x:10:a:b", false, {}, 0},
		{db_file::passwd, ":x:0:0:::", false, {}, 0},
		{db_file::passwd, "a b:x:0:0:::", false, {}, 0},
		{db_file::passwd, "+nis:x:0:0:::", false, {}, 0},
		{db_file::passwd, "-nis:x:0:0:::", false, {}, 0},
		{db_file::passwd, "#root:x:0:0:::", false, {}, 0},
		{db_file::passwd, "u:x:-1:0:::", false, {}, 0},
		{db_file::passwd, "u:x: 1:0:::", false, {}, 0},
		{db_file::passwd, "u:x:1x:0:::", false, {}, 0},
		{db_file::passwd, "u:x::0:::", false, {}, 0},
		{db_file::passwd, "u:x:4294967295:0:::", false, {}, 0},
		{db_file::passwd, "u:x:99999999999:0:::", false, {}, 0},
		{db_file::passwd, "u:x:1:g:::", false, {}, 0}, // the gid field is checked too
		{db_file::group, "g:x:1x:", false, {}, 0},
		{db_file::passwd, std::string_view("u\0v:x:1:1:::", 12), false, {}, 0},
		{db_file::passwd, "u\tv:x:1:1:::", false, {}, 0},
		{db_file::passwd, "", false, {}, 0},
	};
	for (const row &r : rows) {
		db_entry e{};
		EXPECT_EQ(parse_db_line(r.kind, r.line, &e), r.taken) << r.line;
		if (r.taken) {
			EXPECT_EQ(e.name, r.name);
			EXPECT_EQ(e.id, r.id);
		}
	}
	// DB_NAME_MAX includes the terminator: a name of that many characters is refused and one
	// character fewer is taken, so a found name fits a buffer of DB_NAME_MAX bytes.
	std::string long_name(DB_NAME_MAX, 'n');
	db_entry e;
	EXPECT_FALSE(parse_db_line(db_file::group, long_name + ":x:1:", &e));
	EXPECT_TRUE(parse_db_line(db_file::group, long_name.substr(1) + ":x:1:", &e));
}

// Each test works in a new directory through dirfd, the way db_open takes its files: a directory
// descriptor and a name.
class UserDb : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char *base = getenv("TMPDIR");
		dir = std::string(base != nullptr ? base : "/tmp") + "/userdb.XXXXXX";
		ASSERT_NE(mkdtemp(dir.data()), nullptr);
		dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
		ASSERT_GE(dirfd, 0);
	}

	void TearDown() override
	{
		// rmdir succeeds only on an empty directory, so a test that creates a file under another
		// name must add it here. Names that a test did not create just fail to unlink, which is
		// ignored.
		for (const char *name : {"passwd", "group", "link", "fifo"})
			unlinkat(dirfd, name, 0);
		close(dirfd);
		rmdir(dir.c_str());
	}

	// Writes the file through one descriptor and returns another from db_open, so the lookups run
	// on what the code under test opened. The caller owns the result; a second call with the same
	// name replaces the contents.
	int make(const char *name, const std::string &contents)
	{
		int fd = openat(dirfd, name, O_RDWR | O_CREAT | O_TRUNC, 0644);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
		close(fd);
		fd = db_open(dirfd, name);
		EXPECT_GE(fd, 0);
		return fd;
	}

	std::string dir;
	int dirfd = -1;
};

TEST_F(UserDb, LooksUpByNameAndById)
{
	// Malformed lines around the entries, a duplicate that comes too late,
	// a line longer than the read buffer and a last line without newline.
	std::string text = "garbage\n:::\n" + std::string(3 * DB_LINE_MAX, 'x') + ":x:5:5:::\n" +
			   "root:x:0:0:root:/root:/bin/sh\n" + "u:x:2:2:" + std::string(DB_LINE_MAX - 20, 'g') +
			   ":/:/bin/sh\n" + "root:x:7:7:::\n" + "tail:x:1000:1000:::";
	int fd = make("passwd", text);
	// A value that no entry has, so that the 0 expected for root proves the id was stored.
	uint32_t id = 12345;
	char name[DB_NAME_MAX];

	EXPECT_EQ(db_find_name(fd, db_file::passwd, "root", &id), db_result::found);
	EXPECT_EQ(id, 0u);
	// This line has 8 characters, then DB_LINE_MAX - 20, then 10: DB_LINE_MAX - 2 in all, or one
	// more with its newline. It is near the limit and must still be read whole.
	EXPECT_EQ(db_find_name(fd, db_file::passwd, "u", &id), db_result::found);
	EXPECT_EQ(id, 2u);
	EXPECT_EQ(db_find_name(fd, db_file::passwd, "tail", &id), db_result::found);
	EXPECT_EQ(id, 1000u);
	EXPECT_EQ(db_find_name(fd, db_file::passwd, "garbage", &id), db_result::absent);
	EXPECT_EQ(db_find_name(fd, db_file::passwd, std::string(3 * DB_LINE_MAX, 'x'), &id), db_result::absent);
	EXPECT_EQ(db_find_name(fd, db_file::passwd, "", &id), db_result::absent);
	// The duplicate counts when searched by id: 7 leads to "root", though the name "root" leads to
	// 0, its first entry. The entry also lies before "tail", found earlier through the same
	// descriptor, so a lookup cannot depend on where the last one stopped.
	EXPECT_EQ(db_find_id(fd, db_file::passwd, 7, name), db_result::found);
	EXPECT_STREQ(name, "root");
	EXPECT_EQ(db_find_id(fd, db_file::passwd, 1000, name), db_result::found);
	EXPECT_STREQ(name, "tail");
	// An overlong line must be dropped up to its newline. If reading resumed in its middle, the
	// remainder, some x's and ":x:5:5:::", would pass as an entry with id 5.
	EXPECT_EQ(db_find_id(fd, db_file::passwd, 5, name), db_result::absent);
	close(fd);

	fd = make("group", "wheel:x:0:root\nstaff:x:50:\n");
	EXPECT_EQ(db_find_name(fd, db_file::group, "staff", &id), db_result::found);
	EXPECT_EQ(id, 50u);
	EXPECT_EQ(db_find_id(fd, db_file::group, 0, name), db_result::found);
	EXPECT_STREQ(name, "wheel");
	close(fd);
}

TEST_F(UserDb, EmptyAndUnreadableFiles)
{
	uint32_t id;
	int fd = make("passwd", "");
	EXPECT_EQ(db_find_name(fd, db_file::passwd, "root", &id), db_result::absent);
	close(fd);

	// Reading from a write-only descriptor fails with EBADF. The lookup must report that as
	// failed, not absent, or a caller would take a read error for a missing user.
	int wfd = openat(dirfd, "passwd", O_WRONLY);
	ASSERT_GE(wfd, 0);
	errno = 0;
	EXPECT_EQ(db_find_name(wfd, db_file::passwd, "root", &id), db_result::failed);
	EXPECT_EQ(errno, EBADF);
	close(wfd);
}

TEST_F(UserDb, OpensRegularFilesOnly)
{
	make("passwd", "root:x:0:0:::\n");
	ASSERT_EQ(symlinkat("passwd", dirfd, "link"), 0);
	// Nobody opens the other end of the FIFO, so a plain blocking open for reading would hang the
	// test instead of returning an error.
	ASSERT_EQ(mkfifoat(dirfd, "fifo", 0600), 0);
	struct row {
		const char *name;
		// The link's target exists and is regular, so ELOOP can only come from refusing the link
		// itself. "group" is not created in this test, which gives ENOENT.
		int error;
	} rows[] = {{"link", ELOOP}, {"fifo", EFTYPE}, {"group", ENOENT}};
	for (const row &r : rows) {
		errno = 0;
		EXPECT_EQ(db_open(dirfd, r.name), -1) << r.name;
		EXPECT_EQ(errno, r.error) << r.name;
	}
}

} // namespace
