// The err/warn family: layout of the messages, byte for byte.
#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "diagnostics.h"

namespace {

// Runs f with standard error sent to a pipe, and returns what it wrote.
template <typename F> std::string captured_stderr(F f)
{
	// The text goes through a real pipe on descriptor 2, so direct writes are caught too. Nothing
	// reads until f returns, so f must write less than the pipe holds or it blocks for good.
	int fds[2];
	EXPECT_EQ(pipe(fds), 0);
	int saved = dup(STDERR_FILENO);
	dup2(fds[1], STDERR_FILENO);
	close(fds[1]);
	f();
	// Putting the old descriptor back also closes the last write end in this process. Without that
	// the read loop below would never see end of file.
	dup2(saved, STDERR_FILENO);
	close(saved);
	std::string out;
	char buf[4096];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		out.append(buf, n);
	close(fds[0]);
	return out;
}

TEST(Diagnostics, ProgramNameIsLastComponent)
{
	setprogname("/usr/local/bin/install");
	EXPECT_STREQ(getprogname(), "install");
	setprogname("daemon");
	EXPECT_STREQ(getprogname(), "daemon");
}

TEST(Diagnostics, MessageLayouts)
{
	setprogname("./prog");
	struct row {
		const char *name;
		std::string (*run)();
		const char *expected;
	} rows[] = {
		{"warn", [] { return captured_stderr([] { errno = ENOENT; warn("%s", "a/b"); }); },
		 "prog: a/b: No such file or directory\n"},
		{"warnx", [] { return captured_stderr([] { warnx("mkdir %s", "x"); }); }, "prog: mkdir x\n"},
		{"warnc", [] { return captured_stderr([] { warnc(EOPNOTSUPP, "%s: chflags", "t"); }); },
		 "prog: t: chflags: Operation not supported\n"},
		{"warn EFTYPE", [] { return captured_stderr([] { errno = EFTYPE; warn("%s", "dev"); }); },
		 "prog: dev: Inappropriate file type or format\n"},
		{"warn no format", [] { return captured_stderr([] { errno = EPERM; warn(nullptr); }); },
		 "prog: Operation not permitted\n"},
	};
	// The lambdas capture nothing, so they convert to plain function pointers. Expected texts end
	// in the C library's wording for the error number, except warnx, which adds none.
	for (const auto &r : rows)
		EXPECT_EQ(r.run(), r.expected) << r.name;
}

TEST(Diagnostics, WarnKeepsErrno)
{
	errno = EACCES;
	// errno is read only after the whole capture, so a failing pipe call around warn would spoil
	// the check too.
	captured_stderr([] { warn("x"); });
	EXPECT_EQ(errno, EACCES);
}

TEST(Diagnostics, ErrFamilyExitsWithStatus)
{
	setprogname("install");
	// The exiting call runs in a child process, so the test goes on. The anchors make the pattern
	// cover the child's whole error output.
	EXPECT_EXIT({ errno = ENOENT; err(71, "%s", "src"); }, testing::ExitedWithCode(71),
		    "^install: src: No such file or directory\n$");
	EXPECT_EXIT(errx(64, "invalid file mode: %s", "8"), testing::ExitedWithCode(64),
		    "^install: invalid file mode: 8\n$");
	EXPECT_EXIT(errc(2, ENOENT, "pidfile ``%s''", "p"), testing::ExitedWithCode(2),
		    "^install: pidfile ``p'': No such file or directory\n$");
}

} // namespace
