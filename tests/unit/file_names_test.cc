// The shared vocabulary of names: a path split at its last '/', and whether
// a name still leads to a file held.
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "same_file.h"
#include "scratch_dir.h"
#include "split_path.h"

namespace {

TEST(SplitPath, Table)
{
	struct row {
		const char *path, *head, *name, *dir;
	} rows[] = {
		{"a/b", "a/", "b", "a"},   {"/b", "/", "b", "/"},       {"b", "", "b", "."},
		{"a/", "a/", "", "a"},     {"/a/b/c", "/a/b/", "c", "/a/b"}, {"", "", "", "."},
		{"../x", "../", "x", ".."}, {"/", "/", "", "/"},
	};
	for (const auto &r : rows) {
		path_split p = split_path(r.path);
		EXPECT_EQ(p.head, r.head) << r.path;
		EXPECT_EQ(p.name, r.name) << r.path;
		EXPECT_EQ(p.dir(), r.dir) << r.path;
	}
}

TEST(NameLeadsTo, HeldFileRenamedLinkedOrReplaced)
{
	scratch_dir dir;
	ASSERT_TRUE(dir.made());
	const std::string f = dir / "f", g = dir / "g", l = dir / "l";
	int fd = open(f.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	struct stat held;
	ASSERT_EQ(fstat(fd, &held), 0);
	EXPECT_TRUE(name_leads_to(AT_FDCWD, f.c_str(), held));
	// A symbolic link to the file is another file at the name.
	ASSERT_EQ(symlink(f.c_str(), l.c_str()), 0);
	errno = 0;
	EXPECT_FALSE(name_leads_to(AT_FDCWD, l.c_str(), held));
	EXPECT_EQ(errno, ESTALE);
	// Another file renamed over the name.
	int other = open(g.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
	ASSERT_GE(other, 0);
	close(other);
	ASSERT_EQ(rename(g.c_str(), f.c_str()), 0);
	EXPECT_FALSE(name_leads_to(AT_FDCWD, f.c_str(), held));
	ASSERT_EQ(unlink(f.c_str()), 0);
	errno = 0;
	EXPECT_FALSE(name_leads_to(AT_FDCWD, f.c_str(), held));
	EXPECT_EQ(errno, ENOENT);
	close(fd);
	unlink(l.c_str());
}

} // namespace
