// Memory protection: the supervisor's value and the one its children put back.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "oom_protect.h"
#include "in_child.h"

namespace {

int read_adj()
{
	FILE *f = fopen("/proc/self/oom_score_adj", "re");
	int v = 9999;
	if (f != nullptr) {
		if (fscanf(f, "%d", &v) != 1)
			v = 9999;
		fclose(f);
	}
	return v;
}

bool write_adj(int v)
{
	FILE *f = fopen("/proc/self/oom_score_adj", "we");
	if (f == nullptr)
		return false;
	bool ok = fprintf(f, "%d\n", v) > 0;
	return fclose(f) == 0 && ok;
}

TEST(OomProtect, TheSupervisorIsSparedAndItsChildPutsTheOldValueBack)
{
	// May this process lower its value at all?
	bool may_lower = in_child([] { return write_adj(-1000) ? 0 : 1; }) == 0;

	int result = in_child([may_lower] {
		// A value of its own, which raising always allows.
		if (!write_adj(321))
			return 10;
		oom_protect();
		if (read_adj() != (may_lower ? -1000 : 321))
			return 11;
		int child = in_child([] {
			oom_restore();
			return read_adj() == 321 ? 0 : 1;
		});
		if (child != 0)
			return 12;
		// The protected process itself keeps its value.
		return read_adj() == (may_lower ? -1000 : 321) ? 0 : 13;
	});
	EXPECT_EQ(result, 0) << (may_lower ? "with" : "without") << " CAP_SYS_RESOURCE";
}

TEST(OomProtect, RestoreWithoutProtectChangesNothing)
{
	int result = in_child([] {
		if (!write_adj(222))
			return 10;
		oom_restore();
		return read_adj() == 222 ? 0 : 11;
	});
	EXPECT_EQ(result, 0);
}

} // namespace
