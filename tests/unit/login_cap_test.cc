// Login context: the login definitions, and a user switch that is final.
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "login_cap.h"
#include "in_child.h"
#include "scratch_dir.h"

namespace {

// Runs login_defs_value and setusercontext against a definitions file written in a scratch
// directory. Tests that depend on definitions point the global login_defs_path at that file and
// then call setusercontext in a forked child, because a change of ids cannot be taken back in the
// test process. The child inherits the path and answers with an exit status: 0 for success, other
// numbers for the step that went wrong. The parent then sets the path back to /etc/login.defs,
// before the fixture's string is destroyed.
class LoginCap : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(scratch.made());
		defs = scratch / "login.defs";
		write_defs("");
	}

	// Opening with "w" empties the file first, so a second call replaces the definitions. A failed
	// ASSERT here leaves this helper but not the test that called it.
	void write_defs(const char *text)
	{
		FILE *f = fopen(defs.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs(text, f);
		fclose(f);
	}

	scratch_dir scratch;
	// login_defs_path is given this string's own buffer, so the string must stay unchanged while
	// the global points to it.
	std::string defs;
};

TEST_F(LoginCap, LoginDefinitionsAreLookedUpByWholeKey)
{
	// ENV_PATHX stands before ENV_PATH, so a match by prefix would return /wrong. The other lines
	// cover a key inside a comment, leading blanks, words after the value, quotes that are
	// dropped, and a key without a value, which counts as not found.
	write_defs("# UMASK 077 in a comment\n"
		   "ENV_PATHX\t/wrong\n"
		   "  ENV_PATH   PATH=/a:/b  # trailing words\n"
		   "ENV_SUPATH\t\"PATH=/s\"\n"
		   "UMASK\t\t027\n"
		   "EMPTY\n");
	// key | value, or null for none
	struct row {
		const char *key;
		const char *value;
	} rows[] = {
		{"UMASK", "027"},	     {"ENV_PATH", "PATH=/a:/b"}, {"ENV_SUPATH", "PATH=/s"},
		{"ENV_PATHX", "/wrong"}, {"EMPTY", nullptr},	 {"ENV", nullptr},
		{"MISSING", nullptr},
	};
	for (const auto &r : rows) {
		char buf[64] = "";
		bool found = login_defs_value(defs.c_str(), r.key, buf, sizeof buf);
		EXPECT_EQ(found, r.value != nullptr) << r.key;
		if (found && r.value != nullptr) {
			EXPECT_STREQ(buf, r.value) << r.key;
		}
	}
	char small[4];
	// "PATH=/a:/b" needs 11 bytes with its terminator; with 4 the lookup fails instead of
	// returning a shortened path.
	EXPECT_FALSE(login_defs_value(defs.c_str(), "ENV_PATH", small, sizeof small));
	EXPECT_FALSE(login_defs_value("/nonexistent/login.defs", "UMASK", small, sizeof small));
}

TEST_F(LoginCap, SwitchToNobodySetsIdsGroupsEnvironmentUmaskAndPath)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	struct passwd *pw = getpwnam("nobody");
	if (pw == nullptr)
		GTEST_SKIP() << "no user nobody";
	write_defs("UMASK 027\nENV_PATH PATH=/x:/y\nENV_SUPATH PATH=/root-only\n");
	login_defs_path = defs.c_str();

	int result = in_child([pw] {
		// Starts from a mask other than the 027 in the definitions, so that a mask left alone is
		// noticed.
		umask(022);
		// Copied before the switch, because pw points to storage of the C library that a later
		// lookup may overwrite.
		std::string name = pw->pw_name, dir = pw->pw_dir, shell = pw->pw_shell;
		uid_t uid = pw->pw_uid;
		gid_t gid = pw->pw_gid;
		// What the group database gives the user.
		int want_n = 64;
		gid_t want[64];
		// Gives -1 when the user has more than 64 groups; otherwise want_n becomes the real count,
		// with gid included.
		if (getgrouplist(name.c_str(), gid, want, &want_n) == -1)
			return 20;

		if (setusercontext(nullptr, pw, uid, LOGIN_SETALL) != 0)
			return 10;
		uid_t r, e, s;
		gid_t rg, eg, sg;
		// The saved id matters as much as the other two: if it were still 0, the process could
		// return to root.
		if (getresuid(&r, &e, &s) != 0 || r != uid || e != uid || s != uid)
			return 11;
		if (getresgid(&rg, &eg, &sg) != 0 || rg != gid || eg != gid || sg != gid)
			return 12;
		gid_t have[64];
		int have_n = getgroups(64, have);
		std::sort(have, have + have_n);
		std::sort(want, want + want_n);
		// Neither list has a promised order, hence the sorting. The form with four iterators also
		// compares the lengths, so an extra group left over from root is a difference.
		if (!std::equal(have, have + have_n, want, want + want_n))
			return 13;
		if (setuid(0) == 0 || setgid(0) == 0)
			return 14;
		// The mask can only be read by setting another one.
		mode_t mask = umask(0);
		if (mask != 027)
			return 15;
		auto is = [](const char *var, const std::string &value) {
			const char *v = getenv(var);
			return v != nullptr && value == v;
		};
		// The definition's value is "PATH=/x:/y", but the variable must hold only what follows the
		// equals sign. ENV_SUPATH must not be chosen for this user.
		if (!is("PATH", "/x:/y"))
			return 16;
		if (!is("HOME", dir) || !is("USER", name) || !is("LOGNAME", name) || !is("SHELL", shell))
			return 17;
		return 0;
	});
	login_defs_path = "/etc/login.defs";
	EXPECT_EQ(result, 0);
}

TEST_F(LoginCap, AOneCharacterUmaskIsApplied)
{
	write_defs("UMASK 7\n");
	char buf[8] = "";
	EXPECT_TRUE(login_defs_value(defs.c_str(), "UMASK", buf, sizeof buf));
	EXPECT_STREQ(buf, "7");
	login_defs_path = defs.c_str();
	// This process's own user without a switch; as root, nobody after one.
	struct passwd *self = getpwuid(getuid());
	ASSERT_NE(self, nullptr);
	int result = in_child([self] {
		umask(022);
		// With only LOGIN_SETUMASK asked for, no ids change, so this part runs without root too.
		if (setusercontext(nullptr, self, getuid(), LOGIN_SETUMASK) != 0)
			return 10;
		return umask(0) == 07 ? 0 : 11;
	});
	EXPECT_EQ(result, 0);
	// This lookup may reuse the storage behind self, which is not used from here on.
	struct passwd *pw = getpwnam("nobody");
	if (geteuid() == 0 && pw != nullptr) {
		result = in_child([pw] {
			umask(022);
			if (setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL) != 0)
				return 10;
			return umask(0) == 07 ? 0 : 11;
		});
		EXPECT_EQ(result, 0) << "after the switch to nobody";
	}
	login_defs_path = "/etc/login.defs";
}

TEST_F(LoginCap, WithoutDefinitionsUmaskAndPathStay)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	struct passwd *pw = getpwnam("root");
	ASSERT_NE(pw, nullptr);
	write_defs("# nothing defined\n");
	login_defs_path = defs.c_str();
	int result = in_child([pw] {
		// An unusual mask, so that one kept from before cannot be confused with a common default
		// such as 022.
		umask(0062);
		setenv("PATH", "/kept", 1);
		if (setusercontext(nullptr, pw, 0, LOGIN_SETALL) != 0)
			return 10;
		if (umask(0) != 0062)
			return 11;
		return strcmp(getenv("PATH"), "/kept") == 0 ? 0 : 12;
	});
	login_defs_path = "/etc/login.defs";
	EXPECT_EQ(result, 0);
}

TEST_F(LoginCap, ASwitchThatCouldBeUndoneFails)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	struct passwd *pw = getpwnam("nobody");
	if (pw == nullptr)
		GTEST_SKIP() << "no user nobody";
	int result = in_child([pw] {
		// With the fix-up of capabilities on a user-id change turned off,
		// the process keeps CAP_SETUID after leaving root.
		if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0)
			return 2;
		// Success here means that the call reports failure: with the capability kept, the process
		// could take user id 0 again.
		return setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL) == -1 ? 0 : 1;
	});
	if (result == 2)
		GTEST_SKIP() << "secure bits cannot be set here";
	EXPECT_EQ(result, 0);
}

TEST_F(LoginCap, AnUnprivilegedProcessCannotSwitch)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root";
	struct passwd *nobody = getpwnam("nobody");
	if (nobody == nullptr)
		GTEST_SKIP() << "no user nobody";
	uid_t uid = nobody->pw_uid;
	gid_t gid = nobody->pw_gid;
	int result = in_child([uid, gid] {
		// Groups and group ids go first, while the process is still root; after setresuid it would
		// no longer be allowed to change them.
		if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
			return 2;
		struct passwd *root = getpwnam("root");
		if (root == nullptr)
			return 3;
		return setusercontext(nullptr, root, 0, LOGIN_SETALL) == -1 ? 0 : 1;
	});
	EXPECT_EQ(result, 0);
}

TEST_F(LoginCap, NoEntryIsAFailure)
{
	// Called without a child, so the refusal has to come before anything in the test process is
	// changed.
	EXPECT_EQ(setusercontext(nullptr, nullptr, 0, LOGIN_SETALL), -1);
}

} // namespace
