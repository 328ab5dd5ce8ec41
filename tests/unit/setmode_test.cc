// Mode parsing: a table of octal and symbolic modes, and a comparison with
// the system's chmod(1) over many generated modes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "scratch_dir.h"
#include "setmode.h"

namespace {

constexpr int BAD = -1;

// The mode parsed under the given umask and applied to base; BAD when the
// parser refuses it. The umask is restored afterwards.
int apply_mode(const char *text, mode_t mask, mode_t base = 0)
{
	mode_t saved = umask(mask);
	errno = 0;
	void *set = setmode(text);
	int parse_errno = errno;
	mode_t after = umask(saved);
	EXPECT_EQ(after, mask) << "setmode left the umask changed for " << text;
	if (set == nullptr) {
		EXPECT_EQ(parse_errno, EINVAL) << text;
		return BAD;
	}
	mode_t m = getmode(set, base);
	free(set);
	return static_cast<int>(m);
}

struct mode_row {
	const char *text;
	mode_t mask;
	int expected;
};

TEST(Setmode, Octal)
{
	const mode_row rows[] = {
		{"644", 022, 0644},
		{"0644", 077, 0644}, // octal modes ignore the umask
		{"00000644", 022, 0644},
		{"0", 022, 0},
		{"7777", 022, 07777},
		{"07777", 0777, 07777},
		{"4755", 022, 04755},
		{"10000", 022, BAD},
		{"017777", 022, BAD},
		{"77777777777777777777777", 022, BAD}, // no overflow back into range
		{"8", 022, BAD},
		{"0648", 022, BAD},
		{"644x", 022, BAD},
		{"644,u+x", 022, BAD},
		{" 644", 022, BAD},
		{"644 ", 022, BAD},
		{"644-w", 022, BAD},
	};
	for (const auto &r : rows)
		EXPECT_EQ(apply_mode(r.text, r.mask), r.expected) << "mode \"" << r.text << "\" umask " << std::oct << r.mask;
}

TEST(Setmode, Symbolic)
{
	const mode_row rows[] = {
		// who and op
		{"u+r", 022, 0400},
		{"ug+rw,o=", 022, 0660},
		{"a+rwx", 077, 0777}, // a named class is not masked
		{"ugoa+r", 022, 0444},
		{"uu+r", 022, 0400},
		{"u+rr", 022, 0400},
		{"u=rwx,g-x", 022, 0700},
		{"u+r-w+x", 022, 0500},
		{"u=+w", 022, 0200},
		{"u==w", 022, 0200},
		{"u+,g+w", 022, 0020},
		{"+", 022, 0},
		{"=", 022, 0},
		{"a=", 022, 0},
		// no who: the umask holds bits back, "=" still clears everything
		{"+rwx", 022, 0755},
		{"+rwx", 027, 0750},
		{"+rwx", 0777, 0},
		{"=w", 000, 0222},
		{"=w", 022, 0200},
		{"a+rwx,-w", 022, 0577},
		{"a+rwx,-w", 000, 0555},
		{"go+w,=r", 022, 0444},
		{"a=rwxst,=", 022, 0},
		{"+s", 0777, 06000}, // the umask holds no set-id or sticky bits
		{"=t", 022, 01000},
		// set-id and sticky bits go with their classes only
		{"u+s", 022, 04000},
		{"g+s", 022, 02000},
		{"o+s", 022, 0},
		{"ug+s", 022, 06000},
		{"a=st", 022, 07000},
		{"u+t", 022, 0},
		{"o+t", 022, 01000},
		{"+t", 022, 01000},
		{"a=rwxst,-s", 022, 01777},
		{"a=rwxst,-t", 022, 06777},
		{"o+t,o=u", 022, 0},
		{"u=s", 022, 04000},
		// X: where any execute bit is set already, also by an earlier clause
		{"a+X", 022, 0},
		{"u+x,g+X", 022, 0110},
		{"u+x,+X", 022, 0111},
		{"u+x,=X", 077, 0100},
		{"g+x,g=X", 022, 0010}, // looks at the mode before "=" clears it
		{"u+x,a-X", 022, 0},
		{"a+x,a-X+X", 022, 0},
		{"a+rwx,-X", 077, 0677},
		// copies from a class of the current mode
		{"u=g", 022, 0},
		{"g+w,u=g", 022, 0220},
		{"g+w,g=g", 022, 0020},
		{"ug+w,u-g", 022, 0020},
		{"u+rwx,go=u", 022, 0777},
		{"u+rwx,go=u-w", 022, 0755},
		{"u+rwx,=u", 022, 0755},
		{"u+rwx,-u", 0777, 0700},
		{"u+rx,g=u+w,o=g-r", 022, 0573},
		{"u+w=g", 022, 0},
		{"g=o+x", 022, 0010},
		// malformed
		{"", 022, BAD},
		{",", 022, BAD},
		{"u+r,", 022, BAD},
		{",u+r", 022, BAD},
		{"u+r,,g+w", 022, BAD},
		{"u", 022, BAD},
		{"rw", 022, BAD},
		{"x", 022, BAD},
		{"u+r g", 022, BAD},
		{"U+r", 022, BAD},
		{"a+S", 022, BAD},
		{"u+gw", 022, BAD},
		{"u+ug", 022, BAD},
		{"u=uX", 022, BAD},
		{"u=rg", 022, BAD},
		{"u=7", 022, BAD},
		{"a+644", 022, BAD},
		{"+644-w", 022, BAD},
		{"+644r", 022, BAD},
		{"+17777", 022, BAD},
		{"+08", 022, BAD},
		// an octal number after the operator of a clause without who:
		// its bits as they stand, whatever the umask
		{"+644", 077, 0644},
		{"=4000", 077, 04000},
		{"u+rwx,-700", 022, 0},
		{"a+rwx,=0", 022, 0},
		{"=644,u+x", 077, 0744},
		{"=+644", 077, 0644},
		{"u+r,+044", 077, 0444},
	};
	for (const auto &r : rows)
		EXPECT_EQ(apply_mode(r.text, r.mask), r.expected) << "mode \"" << r.text << "\" umask " << std::oct << r.mask;
}

TEST(Setmode, BaseModeAndDirectories)
{
	// The file type of the base stays; "X" counts a directory as executable.
	EXPECT_EQ(apply_mode("u+X", 022, S_IFDIR), static_cast<int>(S_IFDIR | 0100));
	EXPECT_EQ(apply_mode("u+X", 022, S_IFREG), static_cast<int>(S_IFREG));
	EXPECT_EQ(apply_mode("go-w", 022, S_IFREG | 0666), static_cast<int>(S_IFREG | 0644));
	EXPECT_EQ(apply_mode("=", 022, S_IFREG | 07777), static_cast<int>(S_IFREG));
	EXPECT_EQ(apply_mode("644", 022, S_IFREG | 04777), static_cast<int>(S_IFREG | 0644));
	// One parsed mode serves any number of calls.
	void *set = setmode("g=u");
	ASSERT_NE(set, nullptr);
	EXPECT_EQ(getmode(set, 0700), 0770u);
	EXPECT_EQ(getmode(set, 0500), 0550u);
	free(set);
}

// --- comparison with chmod(1) ---

// A small deterministic generator, so that a failure can be reproduced.
struct rng {
	uint64_t state;
	unsigned below(unsigned n)
	{
		state = state * 6364136223846793005ull + 1442695040888963407ull;
		return static_cast<unsigned>((state >> 33) % n);
	}
	char pick(const char *chars) { return chars[below(static_cast<unsigned>(strlen(chars)))]; }
};

// Modes of the grammar (octal numbers after an operator included), and now and then one with a stray character, a
// missing one or an octal number out of range.
std::string generate_mode(rng &g)
{
	std::string m;
	if (g.below(8) == 0) {
		unsigned digits = 1 + g.below(6);
		for (unsigned i = 0; i < digits; i++)
			m += g.pick(i == 0 && g.below(4) == 0 ? "01" : "01234567");
	} else {
		unsigned clauses = 1 + g.below(3);
		for (unsigned c = 0; c < clauses; c++) {
			if (c > 0)
				m += ',';
			unsigned who = g.below(3) == 0 ? 0 : 1 + g.below(2);
			for (unsigned i = 0; i < who; i++)
				m += g.pick("ugoa");
			unsigned actions = 1 + g.below(2);
			for (unsigned a = 0; a < actions; a++) {
				m += g.pick("+-=");
				if (who == 0 && g.below(8) == 0) {
					unsigned digits = 1 + g.below(4);
					for (unsigned i = 0; i < digits; i++)
						m += g.pick("01234567");
				} else if (g.below(4) == 0) {
					m += g.pick("ugo");
				} else {
					unsigned perms = g.below(4);
					for (unsigned i = 0; i < perms; i++)
						m += g.pick("rwxXst");
				}
			}
		}
	}
	if (g.below(10) == 0) {
		size_t at = g.below(static_cast<unsigned>(m.size()) + 1);
		if (g.below(2) == 0 && !m.empty())
			m.erase(at < m.size() ? at : m.size() - 1, 1);
		else
			m.insert(at, 1, g.pick(",ugoarwxXst+-=9 "));
	}
	return m;
}

// Runs chmod MODE on path under mask; the mode it left, or BAD when it
// refused the mode. chmod also fails when the umask kept it from setting
// what a clause asked, so the refusal is told by its message.
int system_chmod(const char *chmod_path, const std::string &mode, const char *path, mode_t mask)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) != 0)
		return -2;
	pid_t pid = fork();
	if (pid == 0) {
		umask(mask);
		dup2(fds[1], STDERR_FILENO);
		int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		char *const env[] = {const_cast<char *>("LC_ALL=C"), nullptr};
		execle(chmod_path, "chmod", "--", mode.c_str(), path, static_cast<char *>(nullptr), env);
		_exit(127);
	}
	close(fds[1]);
	std::string errors;
	char buf[512];
	ssize_t n;
	while ((n = read(fds[0], buf, sizeof buf)) > 0)
		errors.append(buf, static_cast<size_t>(n));
	close(fds[0]);
	int status;
	waitpid(pid, &status, 0);
	if (errors.find("invalid mode") != std::string::npos)
		return BAD;
	struct stat sb;
	if (stat(path, &sb) != 0)
		return -2;
	return static_cast<int>(sb.st_mode & 07777);
}

TEST(Setmode, AgreesWithChmod)
{
	const char *chmod_path = "/bin/chmod";
	if (access(chmod_path, X_OK) != 0)
		GTEST_SKIP() << "no " << chmod_path;
	scratch_dir dir;
	ASSERT_TRUE(dir.made());
	std::string file = dir / "f";
	int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
	ASSERT_GE(fd, 0);
	close(fd);

	const mode_t masks[] = {000, 022, 027, 077, 0777};
	rng g{20240601};
	for (int i = 0; i < 1000; i++) {
		std::string mode = generate_mode(g);
		mode_t mask = masks[i % (sizeof masks / sizeof masks[0])];
		ASSERT_EQ(chmod(file.c_str(), 0), 0);
		int want = system_chmod(chmod_path, mode, file.c_str(), mask);
		ASSERT_NE(want, -2) << "could not run chmod";
		EXPECT_EQ(apply_mode(mode.c_str(), mask), want)
			<< "mode \"" << mode << "\" umask " << std::oct << mask;
	}
}

} // namespace
