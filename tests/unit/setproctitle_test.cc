// Process title: what /proc shows, and the environment that a long title
// would otherwise overwrite.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "diagnostics.h"
#include "setproctitle.h"

extern char **environ;

namespace {

std::string read_proc(const char *name)
{
	std::string s;
	int fd = open(name, O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return s;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

// The strings of a NUL-separated area of this process's memory.
std::vector<char *> strings_at(unsigned long start, unsigned long end)
{
	std::vector<char *> v;
	for (char *p = reinterpret_cast<char *>(start); p < reinterpret_cast<char *>(end); p += strlen(p) + 1)
		v.push_back(p);
	return v;
}

// Set in the environment of the copy of this program that in_child_with_title
// starts.
constexpr char TITLE_CHILD[] = "SETPROCTITLE_TEST_CHILD=1";

// Runs f in a child process, after setproctitle_init on the child's real
// argument and environment memory (as main would get them); f's result is
// the child's exit status. The child is this program started afresh, to run
// the current test alone, with short arguments and a small environment of
// its own: what the tests measure does not depend on the size of the
// caller's (the title buffer is far smaller than what a test runner may hand
// on).
template <typename F> int in_child_with_title(F f)
{
	const char *marker = getenv("SETPROCTITLE_TEST_CHILD");
	if (marker == nullptr) {
		const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
		std::string filter = std::string("--gtest_filter=") + t->test_suite_name() + "." + t->name();
		char arg0[] = "unit_tests";
		char *args[] = {arg0, filter.data(), nullptr};
		char filler[] = "FILLER=ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff";
		char path[] = "PATH=/usr/bin:/bin";
		char child[sizeof TITLE_CHILD];
		memcpy(child, TITLE_CHILD, sizeof child);
		char *env[] = {child, path, filler, nullptr};
		pid_t pid = fork();
		if (pid == 0) {
			// The copy's own test report is not this one's.
			int null = open("/dev/null", O_WRONLY);
			if (null == -1 || dup2(null, 1) == -1)
				_exit(126);
			execve("/proc/self/exe", args, env);
			_exit(127);
		}
		int st;
		if (pid == -1 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st))
			return -1;
		return WEXITSTATUS(st);
	}
	{
		// Fields 48 to 51 of /proc/self/stat: where the kernel keeps the
		// argument and environment strings.
		std::string stat = read_proc("/proc/self/stat");
		const char *p = strrchr(stat.c_str(), ')');
		unsigned long v[52] = {};
		int field = 2;
		for (char *end; p != nullptr && *p != '\0' && field < 51;) {
			p = strchr(p + 1, ' ');
			if (p == nullptr)
				break;
			field++;
			v[field] = strtoul(p + 1, &end, 10);
		}
		std::vector<char *> args = strings_at(v[48], v[49]);
		std::vector<char *> env = strings_at(v[50], v[51]);
		args.push_back(nullptr);
		env.push_back(nullptr);
		environ = env.data();
		setproctitle_init(static_cast<int>(args.size() - 1), args.data(), env.data());
		setprogname(args[0]);
		_exit(f(static_cast<size_t>(v[49] - v[48]), static_cast<size_t>(v[51] - v[48])));
	}
}


TEST(Setproctitle, AShortTitleReadsExactly)
{
	int result = in_child_with_title([](size_t, size_t) {
		setproctitle("%s[%d]", "worker", 42);
		std::string cmdline = read_proc("/proc/self/cmdline");
		std::string want = std::string(getprogname()) + ": worker[42]";
		return cmdline == want + '\0' ? 0 : 1;
	});
	EXPECT_EQ(result, 0);
}

TEST(Setproctitle, AFormatBeginningWithADashIsTheWholeTitle)
{
	int result = in_child_with_title([](size_t, size_t) {
		setproctitle("-%s", "web service");
		return read_proc("/proc/self/cmdline") == std::string("web service") + '\0' ? 0 : 1;
	});
	EXPECT_EQ(result, 0);
}

TEST(Setproctitle, ALongTitleRunsIntoTheMovedEnvironment)
{
	int result = in_child_with_title([](size_t args_size, size_t area_size) {
		std::vector<std::string> before;
		for (char **e = environ; *e != nullptr; e++)
			before.emplace_back(*e);
		if (area_size <= args_size + 1)
			return 2;
		// Longer than the argument strings, shorter than the whole area.
		std::string word(args_size + (area_size - args_size) / 2, 'w');
		setproctitle("%s", word.c_str());
		std::string want = std::string(getprogname()) + ": " + word;
		if (want.size() >= area_size)
			want.resize(area_size - 1);
		std::string cmdline = read_proc("/proc/self/cmdline");
		if (cmdline.substr(0, cmdline.find('\0')) != want)
			return 3;
		// The environment is intact, and so are the (copied) arguments.
		size_t i = 0;
		for (char **e = environ; *e != nullptr; e++, i++)
			if (i >= before.size() || before[i] != *e)
				return 4;
		return i == before.size() ? 0 : 5;
	});
	if (result == 2)
		GTEST_SKIP() << "no environment behind the arguments";
	EXPECT_EQ(result, 0);
}

TEST(Setproctitle, ATitleLongerThanTheAreaIsCut)
{
	int result = in_child_with_title([](size_t, size_t area_size) {
		std::string word(area_size + 100, 'x');
		setproctitle("%s", word.c_str());
		std::string cmdline = read_proc("/proc/self/cmdline");
		std::string shown = cmdline.substr(0, cmdline.find('\0'));
		std::string want = (std::string(getprogname()) + ": " + word).substr(0, area_size - 1);
		return shown == want ? 0 : 1;
	});
	EXPECT_EQ(result, 0);
}

TEST(Setproctitle, AProgramNameLongerThanTheTitleBufferIsCut)
{
	// The name comes from argv[0], whatever the caller put there: one far
	// longer than any title must be cut, and nothing written behind it.
	int result = in_child_with_title([](size_t, size_t) {
		size_t size = 64u << 20;
		char *name = static_cast<char *>(malloc(size + 1));
		if (name == nullptr)
			return 2;
		memset(name, 'n', size);
		name[size] = '\0';
		setprogname(name);
		setproctitle("%s[%d]", "worker", 42);
		std::string cmdline = read_proc("/proc/self/cmdline");
		std::string shown = cmdline.substr(0, cmdline.find('\0'));
		return !shown.empty() && shown.find_first_not_of('n') == std::string::npos ? 0 : 1;
	});
	EXPECT_EQ(result, 0);
}

} // namespace
