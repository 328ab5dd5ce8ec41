// copy_contents and compare_contents: the same results through every route
// (the in-kernel copy and the loop that a digest takes), the size limits,
// the offsets they leave, and the failures they report.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "contents.h"
#include "diagnostics.h"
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

// Files in a scratch directory. Parameter true: copied with a digest,
// which takes the read and write loop.
class Contents : public ::testing::TestWithParam<bool> {
protected:
	void SetUp() override
	{
		setprogname("install");
		ASSERT_TRUE(scratch.made());
		dir = scratch.str();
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
		int rv = compare_contents(of(fa), of(fb));
		close(fa);
		close(fb);
		return rv;
	}

	scratch_dir scratch;
	std::string dir;
	device_answers devices;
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

TEST_P(Contents, CopyGivesTheSourceBytesAtEverySize)
{
	const size_t sizes[] = {0, 1, 65535, 65536, 65537, 200000, 8388608, 8388609};
	for (size_t size : sizes) {
		std::string want = pattern(size);
		std::string from = make("from", want);
		std::string to = dir + "/to";
		int ffd = open(from.c_str(), O_RDONLY);
		int tfd = open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		digest_state d;
		digest_begin(&d, digest_kind::sha256);
		EXPECT_TRUE(copy_contents(devices, of(ffd), tfd, GetParam() ? &d : nullptr).ok()) << "size " << size;
		close(ffd);
		close(tfd);
		EXPECT_TRUE(read_all(to) == want) << "size " << size;
	}
}

TEST_P(Contents, CopyGoesToTheSourcesEndWhateverItsStatusSaid)
{
	// A source that grew or shrank since its status was taken: the copy
	// holds what the file holds when it is read.
	std::string want = pattern(200000);
	std::string from = make("from", want);
	std::string to = dir + "/to";
	for (int64_t claimed : {1000, 65536, 300000}) {
		int ffd = open(from.c_str(), O_RDONLY);
		int tfd = open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
		digest_state d;
		digest_begin(&d, digest_kind::sha256);
		EXPECT_TRUE(copy_contents(devices, of(ffd, claimed), tfd, GetParam() ? &d : nullptr).ok());
		close(ffd);
		close(tfd);
		EXPECT_TRUE(read_all(to) == want) << "claimed " << claimed;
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
	EXPECT_NE(compare_contents(of(fa), of(fc)), 0);
	EXPECT_EQ(lseek(fa, 0, SEEK_CUR), 5);
	EXPECT_EQ(lseek(fc, 0, SEEK_CUR), 7);

	// Equal ones, read from offset 0 whatever the offsets, which stay.
	lseek(fb, 9, SEEK_SET);
	EXPECT_EQ(compare_contents(of(fa, 100000), of(fb, 100000)), 0);
	EXPECT_EQ(lseek(fa, 0, SEEK_CUR), 5);
	EXPECT_EQ(lseek(fb, 0, SEEK_CUR), 9);
	close(fa);
	close(fb);
	close(fc);
}

std::string route_name(const ::testing::TestParamInfo<bool> &param)
{
	return param.param ? "NoMmapDigest" : "Fastest";
}

INSTANTIATE_TEST_SUITE_P(Routes, Contents, ::testing::Values(false, true),
			 route_name);

class ContentsReadRoute : public Contents {};

TEST_P(ContentsReadRoute, SecondFileShorterOrLongerThanItsSizeCountsAsDifferent)
{
	// The sizes claim equal lengths, but the second file ends early: its
	// short read is a difference.
	std::string a = make("a", pattern(100000));
	std::string b = make("b", pattern(70000));
	int fa = open(a.c_str(), O_RDONLY);
	int fb = open(b.c_str(), O_RDONLY);
	EXPECT_NE(compare_contents(of(fa, 100000), of(fb, 100000)), 0);
	// A second file longer than its size (it grew since its status was
	// taken) differs too: kept, it would hold more than what was compared.
	EXPECT_NE(compare_contents(of(fb, 70000), of(fa, 70000)), 0);
	// Also where the first file is empty and nothing else is read.
	std::string e = make("e", "");
	int fe = open(e.c_str(), O_RDONLY);
	EXPECT_EQ(compare_contents(of(fe, 0), of(fe, 0)), 0);
	EXPECT_NE(compare_contents(of(fe, 0), of(fb, 0)), 0);
	close(fe);
	// The first file ends before its size (it shrank since its status was
	// taken): the second's last 30000 bytes were never compared.
	EXPECT_NE(compare_contents(of(fb, 100000), of(fa, 100000)), 0);
	close(fa);
	close(fb);
}

INSTANTIATE_TEST_SUITE_P(Loop, ContentsReadRoute, ::testing::Values(true));

// Lets writes beyond size bytes fail instead of killing the process.
void limit_file_size(rlim_t size)
{
	signal(SIGXFSZ, SIG_IGN);
	struct rlimit rl;
	rl.rlim_cur = rl.rlim_max = size;
	setrlimit(RLIMIT_FSIZE, &rl);
}

// The copy's failures come back as the loop reports them; the half-made
// file is the caller's to remove. The file-size limit is set in a child.
TEST_P(Contents, FailuresAreReportedAsTheLoopWould)
{
	std::string from = make("from", pattern(200000));
	std::string to = make("to", "");
	digest_state d;
	digest_begin(&d, digest_kind::sha256);
	digest_state *digest = GetParam() ? &d : nullptr;

	// A target that cannot be written: the write's error.
	int ffd = open(from.c_str(), O_RDONLY);
	int tfd = open(to.c_str(), O_RDONLY);
	copy_report f = copy_contents(devices, of(ffd, 200000), tfd, digest);
	EXPECT_EQ(f.failure, copy_report::write);
	EXPECT_EQ(f.error, EBADF);
	close(ffd);
	close(tfd);

	// A source that cannot be read: the read's error.
	ffd = open(from.c_str(), O_WRONLY);
	tfd = open(to.c_str(), O_RDWR);
	f = copy_contents(devices, of(ffd, 200000), tfd, digest);
	EXPECT_EQ(f.failure, copy_report::read);
	EXPECT_EQ(f.error, EBADF);
	close(ffd);
	close(tfd);

	// Cut short by the file-size limit: the count that the loop's failing
	// write gets past its last whole chunk, and the size of the whole
	// source; on a chunk boundary, the next write's error.
	const struct {
		rlim_t limit;
		int kind;
		int64_t written;
	} cuts[] = {{102400, copy_report::short_write, 36864}, {131072, copy_report::write, 0}};
	for (const auto &cut : cuts) {
		EXPECT_EXIT(
			{
				limit_file_size(cut.limit);
				int in = open(from.c_str(), O_RDONLY);
				int out = open(to.c_str(), O_RDWR | O_TRUNC);
				copy_report got = copy_contents(devices, of(in, 200000), out, digest);
				bool right = got.failure == cut.kind &&
					     (cut.kind == copy_report::short_write
						      ? got.written == cut.written && got.asked == 200000
						      : got.error == EFBIG);
				_exit(right ? 0 : 1);
			},
			::testing::ExitedWithCode(0), "")
			<< "limit " << cut.limit;
	}
}


} // namespace
