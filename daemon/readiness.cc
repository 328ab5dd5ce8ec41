// Readiness: how the command tells the supervisor that it is ready. Under
// notify a datagram socket in a directory of the supervisor's own that only
// the command's user and root can reach; under fd:N a pipe whose write end
// the command finds at descriptor N.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"

namespace {

constexpr char SOCKET_NAME[] = "notify";
constexpr char DIR_TEMPLATE[] = "/daemon.XXXXXX";
// The longest datagram read whole; the protocol's messages are short.
constexpr size_t MESSAGE_SIZE = 4096;
// Reads in one call: what a pipe of the largest size holds, and more than
// the socket's queue holds as the kernel sets it by default, so that what
// waited when the call began is read; and a bound, so that a command that
// writes without pause cannot keep the loop from its signals.
constexpr int READS_PER_CALL = 256;

// Whether no other user can rename entries of directory path, nor of any
// directory above it: each is root's or ours, and is not writable by group
// or others, or is sticky. The socket's path must keep naming the socket
// that the supervisor bound.
bool holds_entries(const char *path)
{
	char prefix[sizeof(sockaddr_un::sun_path)];
	size_t len = strlen(path);
	if (len >= sizeof prefix)
		return false;
	memcpy(prefix, path, len + 1);
	for (size_t end = 1; end <= len; end++) {
		if (end < len && prefix[end] != '/')
			continue;
		char saved = prefix[end];
		prefix[end] = '\0';
		struct stat st;
		bool held = lstat(prefix, &st) == 0 && S_ISDIR(st.st_mode) &&
			    (st.st_uid == 0 || st.st_uid == geteuid()) &&
			    ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
		prefix[end] = saved;
		if (!held)
			return false;
	}
	return true;
}

// Where the private directory is made: TMPDIR when it is absolute, the
// socket's path fits below it and no other user can swap the directory
// there or any above it, else /tmp.
void choose_directory(readiness &r)
{
	const char *base = getenv("TMPDIR");
	size_t room = sizeof(sockaddr_un::sun_path) - sizeof DIR_TEMPLATE - sizeof SOCKET_NAME;
	if (base == nullptr || base[0] != '/' || strlen(base) > room || !holds_entries(base))
		base = "/tmp";
	snprintf(r.dir_path, sizeof r.dir_path, "%s%s", base, DIR_TEMPLATE);
}

// The directory and the socket, given to the command's user under -u (a
// user unknown here is told by the child that fails to switch to it).
int make_socket(const settings &s, readiness &r)
{
	choose_directory(r);
	if (mkdtemp(r.dir_path) == nullptr) {
		r.dir_path[0] = '\0';
		return -1;
	}
	r.dir_fd = open(r.dir_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
	if (r.dir_fd == -1)
		return -1;
	sockaddr_un addr{};
	addr.sun_family = AF_UNIX;
	int n = snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", r.dir_path, SOCKET_NAME);
	if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) {
		errno = ENAMETOOLONG;
		return -1;
	}
	snprintf(r.env, sizeof r.env, "NOTIFY_SOCKET=%s", addr.sun_path);
	r.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (r.fd == -1 || bind(r.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == -1)
		return -1;
	if (s.user_name == nullptr)
		return 0;
	const passwd *pw = getpwnam(s.user_name);
	if (pw == nullptr)
		return 0;
	// The socket first: until the directory is the user's, no one else
	// can reach it to put something in its place.
	if (fchownat(r.dir_fd, SOCKET_NAME, pw->pw_uid, pw->pw_gid, AT_SYMLINK_NOFOLLOW) == -1 ||
	    fchown(r.dir_fd, pw->pw_uid, pw->pw_gid) == -1)
		return -1;
	return 0;
}

// Whether the datagram holds the line READY=1.
bool says_ready(std::string_view message)
{
	while (!message.empty()) {
		size_t end = message.find('\n');
		if (message.substr(0, end) == "READY=1")
			return true;
		if (end == std::string_view::npos)
			break;
		message.remove_prefix(end + 1);
	}
	return false;
}

ready_news read_socket(readiness &r)
{
	char buf[MESSAGE_SIZE];
	ready_news news = ready_news::none;
	for (int reads = 0; reads < READS_PER_CALL; reads++) {
		// MSG_TRUNC: the datagram's whole length, which tells one that
		// was cut.
		ssize_t n = recv(r.fd, buf, sizeof buf, MSG_TRUNC);
		if (n == -1 && errno == EINTR)
			continue;
		if (n < 0)
			return news;
		std::string_view message(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf);
		// Of a datagram longer than the buffer, the lines read whole: the
		// last one read may go on.
		if (static_cast<size_t>(n) > sizeof buf)
			message = message.substr(0, message.rfind('\n') + 1);
		if (!r.ready && says_ready(message)) {
			r.ready = true;
			news = ready_news::ready;
		}
	}
	return news;
}

// The pipe of fd:N: a newline makes the run ready; after that, what comes
// is read and dropped until the command closes its end.
ready_news read_pipe(readiness &r)
{
	char buf[MESSAGE_SIZE];
	ready_news news = ready_news::none;
	for (int reads = 0; reads < READS_PER_CALL; reads++) {
		ssize_t n = read(r.fd, buf, sizeof buf);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			return news;
		if (n == 0) {
			close(r.fd);
			r.fd = -1;
			return r.ready ? news : ready_news::closed;
		}
		if (!r.ready && memchr(buf, '\n', static_cast<size_t>(n)) != nullptr) {
			r.ready = true;
			news = ready_news::ready;
		}
	}
	return news;
}

} // namespace

void readiness_reserve(const settings &s)
{
	if (s.ready != readiness_kind::fd || fcntl(s.ready_fd, F_GETFD) != -1)
		return;
	int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (fd == -1 || (fd != s.ready_fd && dup3(fd, s.ready_fd, O_CLOEXEC) == -1))
		err(1, "descriptor %d", s.ready_fd);
	if (fd != s.ready_fd)
		close(fd);
}

int readiness_open(const settings &s, readiness &r)
{
	if (s.ready != readiness_kind::notify)
		return 0;
	if (make_socket(s, r) == 0)
		return 0;
	int error = errno;
	readiness_close(r);
	errno = error;
	return -1;
}

int readiness_arm(const settings &s, readiness &r)
{
	r.ready = false;
	if (s.ready != readiness_kind::fd)
		return 0;
	if (r.fd != -1)
		close(r.fd);
	int fds[2];
	r.fd = -1;
	if (pipe2(fds, O_CLOEXEC) == -1)
		return -1;
	r.fd = fds[0];
	r.child_fd = fds[1];
	return fcntl(r.fd, F_SETFL, O_NONBLOCK);
}

void readiness_attach(const settings &s, const readiness &r)
{
	if (s.ready == readiness_kind::notify && putenv(const_cast<char *>(r.env)) != 0)
		err(1, "putenv");
	// dup2 leaves the copy open across exec, as the command needs it.
	if (s.ready == readiness_kind::fd && dup2(r.child_fd, s.ready_fd) == -1)
		err(1, "descriptor %d", s.ready_fd);
}

void readiness_forked(readiness &r)
{
	if (r.child_fd == -1)
		return;
	close(r.child_fd);
	r.child_fd = -1;
}

ready_news readiness_read(const settings &s, readiness &r)
{
	if (r.fd == -1)
		return ready_news::none;
	return s.ready == readiness_kind::notify ? read_socket(r) : read_pipe(r);
}

void readiness_close(readiness &r)
{
	if (r.fd != -1)
		close(r.fd);
	r.fd = -1;
	readiness_forked(r);
	if (r.dir_fd != -1) {
		unlinkat(r.dir_fd, SOCKET_NAME, 0);
		close(r.dir_fd);
		r.dir_fd = -1;
	}
	if (r.dir_path[0] != '\0')
		rmdir(r.dir_path);
	r.dir_path[0] = '\0';
}
