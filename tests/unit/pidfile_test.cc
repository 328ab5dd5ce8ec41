// Pidfiles: the lock across processes, the holder's id, the removal.
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <gtest/gtest.h>

#include "diagnostics.h"
#include "in_child.h"
#include "pidfile.h"
#include "scratch_dir.h"

// While above 0, that many of the next mallocs of the code under test fail
// with ENOMEM: the unit tests are linked with malloc wrapped (see
// tests/CMakeLists.txt), which reaches the calls of the programs' own code.
int failing_mallocs;

extern "C" void *__real_malloc(size_t size);
extern "C" void *__wrap_malloc(size_t size)
{
	if (failing_mallocs > 0) {
		failing_mallocs--;
		errno = ENOMEM;
		return nullptr;
	}
	return __real_malloc(size);
}

namespace {

// The descriptors this process has open.
int open_descriptors()
{
	DIR *d = opendir("/proc/self/fd");
	if (d == nullptr)
		return -1;
	int n = 0;
	while (readdir(d) != nullptr)
		n++;
	closedir(d);
	return n;
}

// An open failure gives "<missing>", so a comparison with expected contents fails visibly instead
// of matching an empty file.
std::string read_file(const std::string &path)
{
	std::string s;
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd == -1)
		return "<missing>";
	char buf[256];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

// The assertions need a void function, and a failing one leaves only this helper; the calling test
// carries on.
void write_file(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_NE(fd, -1);
	ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
	close(fd);
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target does
// not.
bool exists(const std::string &path)
{
	struct stat sb;
	return lstat(path.c_str(), &sb) == 0;
}

// The exact contents expected of a written pidfile: the decimal id and one newline, with nothing
// behind it.
std::string id_line(pid_t pid)
{
	return std::to_string(pid) + "\n";
}

// Gives each test an empty directory and a fixed umask, and puts back the umask and working
// directory afterwards, since both belong to the whole process and would leak into later tests.
class Pidfile : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(scratch.made());
		dir = scratch.str();
		path = scratch / "pf";
		old_umask = umask(022);
		ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
	}
	void TearDown() override
	{
		umask(old_umask);
		// TearDown runs before the members are destroyed, so the process has left the scratch
		// directory by the time scratch deletes it.
		ASSERT_EQ(chdir(old_cwd), 0);
	}

	scratch_dir scratch;
	std::string dir, path;
	mode_t old_umask = 0;
	char old_cwd[PATH_MAX];
};

TEST_F(Pidfile, CreatesTheFileLockedAndCloseOnExec)
{
	pid_t holder = 0;
	pidfh *pfh = pidfile_open(path.c_str(), 0600, &holder);
	ASSERT_NE(pfh, nullptr);
	struct stat sb;
	ASSERT_EQ(stat(path.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0600u);
	EXPECT_EQ(sb.st_size, 0);

	// Both descriptors it keeps, of the file and of its directory, are
	// closed by exec.
	int found = 0;
	// Descriptors are recognised by what their /proc links point to, because the handle's own
	// fields are not used here. Numbers without an open descriptor make readlink fail and are
	// passed over.
	for (int fd = 3; fd < 1024; fd++) {
		char link[64], target[PATH_MAX];
		snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
		ssize_t n = readlink(link, target, sizeof target - 1);
		if (n <= 0)
			continue;
		// readlink adds no terminator; the size passed to it keeps one byte free for this one.
		target[n] = '\0';
		if (path == target || dir == target) {
			found++;
			EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << target;
		}
	}
	EXPECT_EQ(found, 2);

	// A second open, even by the same process, is refused.
	ASSERT_EQ(pidfile_write(pfh), 0);
	// The id was written just before, so this refusal can name the holder at once. An empty file
	// would make the call wait for an id first.
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &holder), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(holder, getpid());
	EXPECT_EQ(pidfile_remove(pfh), 0);
	EXPECT_FALSE(exists(path));
}

TEST_F(Pidfile, WriteReplacesLongerContents)
{
	// The old text is longer than any id line, so a write that did not truncate would leave "rest"
	// behind the new id.
	write_file(path, "1234567890123\nrest\n");
	pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr);
	ASSERT_EQ(pidfile_write(pfh), 0);
	EXPECT_EQ(read_file(path), id_line(getpid()));
	pidfile_remove(pfh);
}

TEST_F(Pidfile, AShortWriteFailsWithEioAndLeavesNoPartOfAnId)
{
	write_file(path, "1234567890123\n");
	pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr);
	// A file size limit of one byte lets the write of the id through
	// only in part.
	int status = in_child([pfh] {
		struct rlimit one = {1, 1};
		if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &one) != 0)
			return 10;
		if (pidfile_write(pfh) != -1)
			return 11;
		return errno == EIO ? 0 : 12;
	});
	EXPECT_EQ(status, 0);
	EXPECT_EQ(read_file(path), "");
	pidfile_remove(pfh);
}

TEST_F(Pidfile, AFailedAllocationClosesWhatWasOpened)
{
	int before = open_descriptors();
	ASSERT_GT(before, 0);
	failing_mallocs = 1;
	errno = 0;
	pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	int error = errno;
	bool reached = failing_mallocs == 0;
	failing_mallocs = 0;
	ASSERT_TRUE(reached) << "pidfile_open allocated nothing";
	EXPECT_EQ(pfh, nullptr);
	EXPECT_EQ(error, ENOMEM);
	// Neither the file nor its directory is left open, and nothing holds
	// the lock.
	EXPECT_EQ(open_descriptors(), before);
	pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr) << strerror(errno);
	EXPECT_EQ(pidfile_remove(pfh), 0);
}

TEST_F(Pidfile, NoHandleDoesNothing)
{
	EXPECT_EQ(pidfile_write(nullptr), 0);
	EXPECT_EQ(pidfile_remove(nullptr), 0);
}

TEST_F(Pidfile, TheLockPassesToAForkedChildAndOutlivesTheOpener)
{
	// The pipe keeps the heir alive, and with it the lock, until the checks in the test process
	// are done.
	int go[2];
	ASSERT_EQ(pipe(go), 0);
	pid_t opener = fork();
	ASSERT_NE(opener, -1);
	// Both children leave through _exit, which runs no destructors; a normal exit path could
	// delete the scratch directory while the test still uses it.
	if (opener == 0) {
		pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
		if (pfh == nullptr)
			_exit(1);
		pid_t heir = fork();
		if (heir == 0) {
			// The heir writes its own id through the inherited handle, waits
			// for word, and removes the file.
			pidfile_write(pfh);
			char c;
			if (read(go[0], &c, 1) != 1)
				_exit(1);
			_exit(pidfile_remove(pfh) == 0 ? 0 : 1);
		}
		// The opener leaves without removing the file. Its descriptors close here, so from now on
		// only the heir's inherited copies can keep the lock.
		_exit(heir > 0 ? 0 : 1);
	}
	close(go[0]);
	int st;
	ASSERT_EQ(waitpid(opener, &st, 0), opener);
	ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

	// The opener is gone; the heir holds the lock and has written its id.
	pid_t holder = 0;
	// The heir may not have written its id yet. No signal is needed for that, as pidfile_open
	// waits a short while for an id when it finds the file locked but empty.
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &holder), nullptr);
	EXPECT_EQ(errno, EEXIST);
	ASSERT_GT(holder, 0);
	// The heir is a grandchild whose id was never passed back, so it is checked indirectly: it is
	// not the opener's, and the file holds the same number.
	EXPECT_NE(holder, opener);
	EXPECT_EQ(read_file(path), id_line(holder));

	ASSERT_EQ(write(go[1], "x", 1), 1);
	close(go[1]);
	// waitpid cannot be used for a grandchild, so the removal is polled for, up to 200 times 10
	// ms, or about 2 seconds.
	for (int i = 0; i < 200 && exists(path); i++)
		usleep(10000);
	EXPECT_FALSE(exists(path));
	// The hold ended with the removal.
	pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr);
	pidfile_remove(pfh);
}

TEST_F(Pidfile, TheHolderIdIsAwaitedBrieflyWhileTheFileIsEmpty)
{
	// ready reports that the child has the lock while the file is still empty; go stops it from
	// exiting, which would drop the lock before the parent has looked.
	int ready[2], go[2];
	ASSERT_EQ(pipe(ready), 0);
	ASSERT_EQ(pipe(go), 0);
	pid_t child = fork();
	ASSERT_NE(child, -1);
	if (child == 0) {
		pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
		if (pfh == nullptr || write(ready[1], "r", 1) != 1)
			_exit(1);
		// Late with the id, but well within the wait.
		usleep(150 * 1000);
		pidfile_write(pfh);
		char c;
		(void)!read(go[0], &c, 1);
		_exit(0);
	}
	char c;
	ASSERT_EQ(read(ready[0], &c, 1), 1);
	pid_t holder = 0;
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &holder), nullptr);
	EXPECT_EQ(errno, EEXIST);
	// Only a call that waited can see this id, since the file was empty when the child reported
	// ready and stayed so for 150 ms.
	EXPECT_EQ(holder, child);
	ASSERT_EQ(write(go[1], "x", 1), 1);
	ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

TEST_F(Pidfile, AHolderThatNeverWritesIsReportedAfterABoundedWait)
{
	pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr);
	pid_t holder = 0;
	auto start = std::chrono::steady_clock::now();
	EXPECT_EQ(pidfile_open(path.c_str(), 0600, &holder), nullptr);
	auto waited = std::chrono::steady_clock::now() - start;
	EXPECT_EQ(errno, EEXIST);
	// -1 means locked by a holder whose id is not known, unlike the initial 0, which would mean
	// that nothing was stored.
	EXPECT_EQ(holder, -1);
	EXPECT_LT(waited, std::chrono::seconds(2));
	pidfile_remove(pfh);
}

TEST_F(Pidfile, RemovalFindsTheFileAfterTheWorkingDirectoryMoved)
{
	ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((dir + "/b").c_str(), 0755), 0);
	ASSERT_EQ(chdir((dir + "/a").c_str()), 0);
	// The relative name is resolved while the working directory is "a". Removal has to go by the
	// directory opened then, as "pf" names another file once the test has moved to "b".
	pidfh *pfh = pidfile_open("pf", 0600, nullptr);
	ASSERT_NE(pfh, nullptr);
	pidfile_write(pfh);

	// A file of the same name where the working directory is now.
	write_file(dir + "/b/pf", "stranger\n");
	ASSERT_EQ(chdir((dir + "/b").c_str()), 0);
	EXPECT_EQ(pidfile_remove(pfh), 0);
	EXPECT_FALSE(exists(dir + "/a/pf"));
	EXPECT_EQ(read_file(dir + "/b/pf"), "stranger\n");
}

TEST_F(Pidfile, AFilePutInItsPlaceIsNotRemoved)
{
	pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr);
	write_file(dir + "/other", "other\n");
	// rename gives the name to a different file, while the handle still refers to the old one.
	// Removal must notice the difference, fail and leave the newcomer alone.
	ASSERT_EQ(rename((dir + "/other").c_str(), path.c_str()), 0);
	EXPECT_EQ(pidfile_remove(pfh), -1);
	EXPECT_EQ(read_file(path), "other\n");
}

TEST_F(Pidfile, OpenFailuresKeepTheirErrorNumber)
{
	EXPECT_EQ(pidfile_open((dir + "/missing/pf").c_str(), 0600, nullptr), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(pidfile_open(dir.c_str(), 0600, nullptr), nullptr);
	EXPECT_EQ(errno, EISDIR);
}

TEST_F(Pidfile, NoLinkIsFollowedAndOnlyARegularFileIsTaken)
{
	// The victim's contents show at the end that nothing was written or truncated through the
	// link, and the absent target that nothing was created through the dangling one.
	write_file(dir + "/victim", "victim\n");
	ASSERT_EQ(symlink((dir + "/victim").c_str(), path.c_str()), 0);
	ASSERT_EQ(symlink((dir + "/absent").c_str(), (dir + "/dangling").c_str()), 0);
	ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
	// path | error
	const std::pair<std::string, int> cases[] = {
		{path, ELOOP}, {dir + "/dangling", ELOOP}, {dir + "/fifo", EFTYPE}, {"/dev/null", EFTYPE}};
	for (const auto &[at, error] : cases) {
		errno = 0;
		EXPECT_EQ(pidfile_open(at.c_str(), 0600, nullptr), nullptr) << at;
		EXPECT_EQ(errno, error) << at;
	}
	EXPECT_EQ(read_file(dir + "/victim"), "victim\n");
	EXPECT_FALSE(exists(dir + "/absent"));
}

TEST_F(Pidfile, AnExistingFileGetsTheModeOnceHeld)
{
	write_file(path, "");
	// The mode given to open(2) applies only to a file it creates, so an existing file keeps 0644
	// unless pidfile_open changes it explicitly.
	ASSERT_EQ(chmod(path.c_str(), 0644), 0);
	pidfh *pfh = pidfile_open(path.c_str(), 0600, nullptr);
	ASSERT_NE(pfh, nullptr);
	struct stat sb;
	ASSERT_EQ(stat(path.c_str(), &sb), 0);
	EXPECT_EQ(sb.st_mode & 07777, 0600U);
	pidfile_remove(pfh);
}

} // namespace
