// Temporary files with short templates.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "mktemp.h"
#include "scratch_dir.h"

namespace {

// Calls mkstemp_short_at on templates in a scratch directory and checks both the path, which the
// call rewrites in place, and the file behind the descriptor. Only the X characters at the very
// end of the template are replaced, so the tests compare the kept front and the random tail
// separately. Because the buffer is overwritten, each call starts from a new copy of its template.
class MktempShort : public ::testing::Test {
protected:
	scratch_dir dir;

	void SetUp() override { ASSERT_TRUE(dir.made()); }

	std::string in_dir(const char *name) { return dir / name; }
};

// The full set of 62 replacement characters. ExistingNamesAreSkipped depends on it being complete:
// it creates one file for each and then expects that no name is left.
constexpr const char *NAME_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

TEST_F(MktempShort, NameModeAndDescriptor)
{
	// With a mask of 077, a file created with 0666 would also end up as 0600; under 022 it would
	// show as 0644.
	mode_t saved = umask(022);
	char path[PATH_MAX];
	std::string templ = in_dir("INS@XXXX");
	std::set<std::string> seen;
	std::string all_chars;
	for (int i = 0; i < 100; i++) {
		strcpy(path, templ.c_str());
		int fd = mkstemp_short_at(AT_FDCWD, path);
		ASSERT_GE(fd, 0) << strerror(errno);
		ASSERT_EQ(strlen(path), templ.size());
		std::string name = path;
		EXPECT_EQ(name.substr(0, templ.size() - 4), templ.substr(0, templ.size() - 4));
		std::string tail = name.substr(templ.size() - 4);
		EXPECT_EQ(tail.find_first_not_of(NAME_CHARS), std::string::npos) << name;
		// Collects 400 characters over the 100 rounds, so that with an even choice a missing class
		// of characters is practically impossible.
		all_chars += tail;
		// The earlier files still exist, so a repeated name would mean that an existing file was
		// opened.
		EXPECT_TRUE(seen.insert(name).second) << "name given twice: " << name;

		struct stat st, fst;
		ASSERT_EQ(stat(path, &st), 0);
		ASSERT_EQ(fstat(fd, &fst), 0);
		// The same inode shows that the rewritten path names the very file that the descriptor has
		// open.
		EXPECT_EQ(st.st_ino, fst.st_ino);
		EXPECT_TRUE(S_ISREG(st.st_mode));
		EXPECT_EQ(st.st_mode & 07777, 0600u);
		EXPECT_EQ(st.st_size, 0);
		EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
		EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
		close(fd);
	}
	umask(saved);
	// Upper case, lower case and digits all turn up.
	EXPECT_NE(all_chars.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
	EXPECT_NE(all_chars.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
	EXPECT_NE(all_chars.find_first_of("0123456789"), std::string::npos);
}

TEST_F(MktempShort, ShortTemplates)
{
	struct row {
		const char *templ;
		size_t random; ///< characters replaced at the end
	} rows[] = {{"INS@XX", 2}, {"INS@X", 1}, {"INS@", 0}, {"aXb", 0}, {"XXX", 3}};
	for (const auto &r : rows) {
		char path[PATH_MAX];
		std::string templ = in_dir(r.templ);
		strcpy(path, templ.c_str());
		int fd = mkstemp_short_at(AT_FDCWD, path);
		ASSERT_GE(fd, 0) << r.templ << ": " << strerror(errno);
		close(fd);
		std::string name = path;
		// For "INS@XX" everything up to the @ is kept. With random at 0 the tail is empty and the
		// search below finds nothing, as expected.
		size_t keep = templ.size() - r.random;
		EXPECT_EQ(name.size(), templ.size());
		EXPECT_EQ(name.substr(0, keep), templ.substr(0, keep)) << r.templ;
		EXPECT_EQ(name.substr(keep).find_first_not_of(NAME_CHARS), std::string::npos) << name;
		EXPECT_EQ(access(path, F_OK), 0);
	}
	// X characters in the directory part stay.
	ASSERT_EQ(mkdir(in_dir("dXX").c_str(), 0700), 0);
	char path[PATH_MAX];
	strcpy(path, in_dir("dXX/tXX").c_str());
	int fd = mkstemp_short_at(AT_FDCWD, path);
	ASSERT_GE(fd, 0);
	close(fd);
	// The 6 counts "/dXX/t", the part of the path that must come back unchanged.
	EXPECT_EQ(std::string(path).substr(0, dir.str().size() + 6), in_dir("dXX/t"));
}

TEST_F(MktempShort, ExistingNamesAreSkipped)
{
	// Half of the 62 names of a one-character template are taken: the
	// call must find a free one.
	std::set<std::string> taken;
	for (int i = 0; i < 31; i++) {
		// Takes every second character, A, C, E and so on up to 8, so free and taken names
		// alternate.
		std::string name = in_dir("t") + NAME_CHARS[i * 2];
		int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
		ASSERT_GE(fd, 0);
		close(fd);
		taken.insert(name);
	}
	for (int i = 0; i < 5; i++) {
		char path[PATH_MAX];
		strcpy(path, in_dir("tX").c_str());
		int fd = mkstemp_short_at(AT_FDCWD, path);
		ASSERT_GE(fd, 0) << strerror(errno);
		close(fd);
		EXPECT_EQ(taken.count(path), 0u) << path << " existed before";
		// Each new name joins the taken ones, so by the fifth round 27 of the 62 are free.
		taken.insert(path);
	}

	// All names taken: the call gives up with EEXIST instead of trying forever.
	for (const char *c = NAME_CHARS; *c != '\0'; c++) {
		std::string name = in_dir("t") + *c;
		// Opened without O_EXCL, since 36 of the names exist by now.
		int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
		ASSERT_GE(fd, 0);
		close(fd);
	}
	char path[PATH_MAX];
	strcpy(path, in_dir("tX").c_str());
	errno = 0;
	EXPECT_EQ(mkstemp_short_at(AT_FDCWD, path), -1);
	EXPECT_EQ(errno, EEXIST);

	// No X at all and the name exists: one try.
	strcpy(path, in_dir("ta").c_str());
	errno = 0;
	EXPECT_EQ(mkstemp_short_at(AT_FDCWD, path), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(std::string(path), in_dir("ta"));
}

TEST_F(MktempShort, OtherErrorsPassThrough)
{
	char path[PATH_MAX];
	strcpy(path, in_dir("missing/INS@XXXX").c_str());
	errno = 0;
	EXPECT_EQ(mkstemp_short_at(AT_FDCWD, path), -1);
	// Only a taken name is a reason for another try; a missing directory is reported as it is.
	EXPECT_EQ(errno, ENOENT);
}

} // namespace
