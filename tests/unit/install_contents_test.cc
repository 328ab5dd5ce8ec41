// copy_contents and compare_contents: the same results through the mapping
// and the read routes, the size limits, the offsets they leave, and the
// failures that a copy reports.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diagnostics.h"
#include "in_child.h"
#include "install.h"
#include "scratch_dir.h"

namespace {

// The open file fd as the copy and compare routines take it, size as given
// or from its status.
open_file of(int fd, int64_t size = -1)
{
	struct stat st;
	if (fstat(fd, &st) != 0)
		return {fd, static_cast<uint64_t>(size), 0};
	return {fd, static_cast<uint64_t>(size < 0 ? st.st_size : size), st.st_dev, st.st_blocks * 512 < st.st_size};
}

// Files in a scratch directory, through the mapping route or (parameter
// true) the read route.
class Contents : public ::testing::TestWithParam<bool> {
protected:
	void SetUp() override
	{
		setprogname("install");
		ASSERT_TRUE(scratch.made());
		dir = scratch.str();
		s.no_mmap = GetParam();
	}

	// Creates the file name with the given contents and returns its path.
	std::string make(const char *name, const std::string &contents)
	{
		std::string path = dir + "/" + name;
		int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
		close(fd);
		return path;
	}

	std::string read_all(const std::string &path)
	{
		std::string out;
		int fd = open(path.c_str(), O_RDONLY);
		char buf[65536];
		ssize_t n;
		while ((n = read(fd, buf, sizeof buf)) > 0)
			out.append(buf, static_cast<size_t>(n));
		close(fd);
		return out;
	}

	// Compares the files a and b through descriptors, with their sizes.
	int compare(const std::string &a, const std::string &b)
	{
		int fa = open(a.c_str(), O_RDONLY);
		int fb = open(b.c_str(), O_RDONLY);
		int rv = compare_contents(s, of(fa), of(fb));
		close(fa);
		close(fb);
		return rv;
	}

	scratch_dir scratch;
	std::string dir;
	install_settings s;
};

// Bytes that differ from chunk to chunk, so that a chunk written twice or
// left out shows.
std::string pattern(size_t size)
{
	std::string s(size, '\0');
	for (size_t i = 0; i < size; i++)
		s[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
	return s;
}

bool on_mappable_file_system(const std::string &path)
{
	struct statfs fs;
	return statfs(path.c_str(), &fs) == 0 && fs.f_type == 0xEF53;
}

TEST_P(Contents, CopyGivesTheSourceBytesAtEverySize)
{
	const size_t sizes[] = {0, 1, 65535, 65536, 65537, 200000, COPY_MAP_LIMIT, COPY_MAP_LIMIT + 1};
	for (size_t size : sizes) {
		std::string want = pattern(size);
		std::string from = make("from", want);
		std::string to = dir + "/to";
		int ffd = open(from.c_str(), O_RDONLY);
		int tfd = open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		EXPECT_TRUE(copy_contents(s, of(ffd), tfd).ok());
		close(ffd);
		close(tfd);
		EXPECT_TRUE(read_all(to) == want) << "size " << size;
	}
}

TEST_P(Contents, CompareAnswersAlike)
{
	std::string big = pattern(200000);
	std::string other = big;
	other[199999] ^= 1;
	std::string early = big;
	early[3] ^= 1;
	struct row {
		std::string a, b;
		bool same;
	} rows[] = {
		{"", "", true},
		{"x", "x", true},
		{big, big, true},
		{big, other, false},
		{big, early, false},
		{big, big.substr(0, 65536), false},
		{"abc", "abd", false},
	};
	for (const row &r : rows) {
		std::string a = make("a", r.a);
		std::string b = make("b", r.b);
		EXPECT_EQ(compare(a, b) == 0, r.same) << r.a.size() << " " << r.b.size();
	}
}

TEST_P(Contents, CompareSizeLimit)
{
	std::string limit = pattern(COMPARE_SIZE_LIMIT);
	std::string a = make("a", limit);
	std::string b = make("b", limit);
	EXPECT_EQ(compare(a, b), 0);
	limit.push_back('z');
	a = make("a", limit);
	b = make("b", limit);
	EXPECT_NE(compare(a, b), 0);
}

TEST_P(Contents, CompareOffsets)
{
	std::string a = make("a", pattern(100000));
	std::string b = make("b", pattern(100000));
	std::string c = make("c", pattern(99999));
	int fa = open(a.c_str(), O_RDONLY);
	int fb = open(b.c_str(), O_RDONLY);
	int fc = open(c.c_str(), O_RDONLY);

	// Different sizes: answered at once, no descriptor moves.
	lseek(fa, 5, SEEK_SET);
	lseek(fc, 7, SEEK_SET);
	EXPECT_NE(compare_contents(s, of(fa), of(fc)), 0);
	EXPECT_EQ(lseek(fa, 0, SEEK_CUR), 5);
	EXPECT_EQ(lseek(fc, 0, SEEK_CUR), 7);

	// The read route leaves both at 0; the mapping route where they were.
	lseek(fb, 9, SEEK_SET);
	EXPECT_EQ(compare_contents(s, of(fa, 100000), of(fb, 100000)), 0);
	bool mapped = !GetParam() && on_mappable_file_system(dir);
	EXPECT_EQ(lseek(fa, 0, SEEK_CUR), mapped ? 5 : 0);
	EXPECT_EQ(lseek(fb, 0, SEEK_CUR), mapped ? 9 : 0);
	close(fa);
	close(fb);
	close(fc);
}

std::string route_name(const ::testing::TestParamInfo<bool> &param)
{
	return param.param ? "NoMmap" : "Mmap";
}

INSTANTIATE_TEST_SUITE_P(Routes, Contents, ::testing::Values(false, true),
			 route_name);

class ContentsReadRoute : public Contents {};

TEST_P(ContentsReadRoute, SecondFileShorterThanItsSizeCountsAsDifferent)
{
	// The sizes claim equal lengths, but the second file ends early: its
	// short read is a difference.
	std::string a = make("a", pattern(100000));
	std::string b = make("b", pattern(70000));
	int fa = open(a.c_str(), O_RDONLY);
	int fb = open(b.c_str(), O_RDONLY);
	EXPECT_NE(compare_contents(s, of(fa, 100000), of(fb, 100000)), 0);
	// And a second file longer than the first's end is not read further.
	EXPECT_EQ(compare_contents(s, of(fb, 70000), of(fa, 70000)), 0);
	close(fa);
	close(fb);
}

INSTANTIATE_TEST_SUITE_P(Loop, ContentsReadRoute, ::testing::Values(true));

TEST(CanMapFile, FollowsTheSettingAndTheFileSystem)
{
	install_settings s;
	int fd = open("/proc/self/exe", O_RDONLY);
	ASSERT_GE(fd, 0);
	struct stat st;
	ASSERT_EQ(fstat(fd, &st), 0);
	s.no_mmap = true;
	EXPECT_FALSE(can_map_file(s, fd, st.st_dev));
	s.no_mmap = false;
	bool mappable = on_mappable_file_system("/proc/self/exe");
	EXPECT_EQ(can_map_file(s, fd, st.st_dev), mappable);
	// Asked again for the same device: the same answer.
	EXPECT_EQ(can_map_file(s, fd, st.st_dev), mappable);
	close(fd);

	int fds[2];
	ASSERT_EQ(pipe(fds), 0);
	ASSERT_EQ(fstat(fds[0], &st), 0);
	EXPECT_FALSE(can_map_file(s, fds[0], st.st_dev));
	close(fds[0]);
	close(fds[1]);
	EXPECT_FALSE(can_map_file(s, -1, static_cast<dev_t>(-1)));
}

// Lets writes beyond size bytes fail instead of killing the process.
void limit_file_size(rlim_t size)
{
	signal(SIGXFSZ, SIG_IGN);
	struct rlimit rl;
	rl.rlim_cur = rl.rlim_max = size;
	setrlimit(RLIMIT_FSIZE, &rl);
}

// A failure is reported, with the failed call's error or the count that a
// short write wrote; the copy removes nothing (its caller does).
TEST_P(Contents, FailuresAreReported)
{
	std::string from = make("from", pattern(200000));
	std::string to = make("to", "");

	// A target that cannot be written.
	int ffd = open(from.c_str(), O_RDONLY);
	int tfd = open(to.c_str(), O_RDONLY);
	copy_report r = copy_contents(s, of(ffd, 200000), tfd);
	EXPECT_EQ(r.failure, copy_report::WRITE);
	EXPECT_EQ(r.error, EBADF);
	close(ffd);
	close(tfd);
	EXPECT_EQ(access(to.c_str(), F_OK), 0);

	// A source that cannot be read.
	ffd = open(from.c_str(), O_WRONLY);
	tfd = open(to.c_str(), O_RDWR);
	r = copy_contents(s, of(ffd, 200000), tfd);
	EXPECT_EQ(r.failure, copy_report::READ);
	EXPECT_EQ(r.error, EBADF);
	close(ffd);
	close(tfd);

	// A write cut short by the file-size limit (in a child, which the
	// limit may stay with): the count written and the size of the whole
	// source.
	const int64_t written = GetParam() || !on_mappable_file_system(dir) ? 36864 : 102400;
	int result = in_child([&] {
		limit_file_size(102400);
		int f = open(from.c_str(), O_RDONLY);
		int t = open(to.c_str(), O_RDWR | O_TRUNC);
		copy_report c = copy_contents(s, of(f, 200000), t);
		return c.failure == copy_report::SHORT_WRITE && c.written == written && c.asked == 200000 ? 0 : 1;
	});
	EXPECT_EQ(result, 0);
	EXPECT_EQ(access(to.c_str(), F_OK), 0);
}

} // namespace
