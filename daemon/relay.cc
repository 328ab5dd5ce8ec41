// The output relay: the command's captured streams, read by the supervisor
// from one pipe and copied to the log file and to syslog.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"
#include "regular_file.h"
#include "stdfds.h"

namespace {

// Reads of the pipe; the pipe is made this large where the system allows, so
// that a command writing fast wakes the supervisor less often.
constexpr size_t COPY_BUFFER = 64 * 1024;
constexpr int PIPE_SIZE = 1024 * 1024;
// Bytes copied in one turn of the supervisor's wait.
constexpr size_t COPY_ROUND = 16 * COPY_BUFFER;

constexpr char SYSLOG_SOCKET[] = "/dev/log";

// The log at name in dir_fd, opened for appending: a regular file, or -1
// with errno.
int open_log_at(int dir_fd, const char *name)
{
	bool created;
	return open_regular_at(dir_fd, name, O_WRONLY | O_APPEND, 0600, &created);
}

void write_log(const settings &s, relay &r, const char *data, size_t len)
{
	if (r.log_fd == -1)
		return;
	// After a failed write, what is left of that line is dropped, so that
	// the log goes on at the start of a line.
	if (r.skip_line) {
		const char *nl = static_cast<const char *>(memchr(data, '\n', len));
		if (nl == nullptr)
			return;
		len -= static_cast<size_t>(nl + 1 - data);
		data = nl + 1;
		r.skip_line = false;
		// Nothing was written: the log is failing still, as far as we know.
		if (len == 0)
			return;
	}
	// A line cut short by a failed write is ended before the log goes on,
	// so that it is not joined to the next; unless the log was emptied
	// meanwhile to make room.
	if (r.cut_line && len > 0) {
		struct stat sb;
		if (fstat(r.log_fd, &sb) == 0 && sb.st_size > 0 && write(r.log_fd, "\n", 1) != 1) {
			r.skip_line = data[len - 1] != '\n';
			return;
		}
		r.cut_line = false;
	}
	while (len > 0) {
		ssize_t n = write(r.log_fd, data, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (!r.log_failing)
				warn("%s", s.log_path);
			r.log_failing = true;
			r.cut_line = r.mid_line;
			r.skip_line = data[len - 1] != '\n';
			return;
		}
		r.mid_line = data[n - 1] != '\n';
		data += n;
		len -= static_cast<size_t>(n);
	}
	r.log_failing = false;
}

// The system logger's socket, connected without waiting; -1 when there is
// no logger to reach.
int connect_syslog()
{
	int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd == -1)
		return -1;
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, SYSLOG_SOCKET, sizeof SYSLOG_SOCKET);
	if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == -1) {
		close(fd);
		return -1;
	}
	return fd;
}

// The gathered line as one syslog message, "<PRI>Mmm dd hh:mm:ss TAG: LINE".
// It is sent as syslog(3) would send it, but never waits: a logger that
// stops reading must not stop the supervisor, and so the command, with it.
// A line the logger cannot take now is lost. A logger that went away (and
// came back) is connected to anew, once a line.
void send_line(const settings &s, relay &r)
{
	if (r.line_len == 0)
		return;
	char head[64];
	time_t now = time(nullptr);
	tm local;
	int priority = s.syslog_facility | s.syslog_priority;
	auto head_len = static_cast<size_t>(snprintf(head, sizeof head, "<%d>", priority));
	if (localtime_r(&now, &local) != nullptr)
		head_len += strftime(head + head_len, sizeof head - head_len, "%b %e %T ", &local);
	char separator[] = ": ";
	iovec parts[] = {
		{head, head_len},
		{const_cast<char *>(s.syslog_tag), strlen(s.syslog_tag)},
		{separator, sizeof separator - 1},
		{r.line, r.line_len},
	};
	msghdr message = {};
	message.msg_iov = parts;
	message.msg_iovlen = sizeof parts / sizeof parts[0];
	for (int attempt = 0; attempt < 2; attempt++) {
		if (r.syslog_fd == -1)
			r.syslog_fd = connect_syslog();
		if (r.syslog_fd == -1 || sendmsg(r.syslog_fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL) != -1 ||
		    errno == EAGAIN || errno == ENOBUFS)
			break;
		close(r.syslog_fd);
		r.syslog_fd = -1;
	}
	r.line_len = 0;
}

// Each line to syslog; a line longer than the buffer goes as several.
void write_syslog(const settings &s, relay &r, const char *data, size_t len)
{
	for (size_t i = 0; i < len; i++) {
		if (data[i] == '\n') {
			send_line(s, r);
			continue;
		}
		if (r.line_len == sizeof r.line)
			send_line(s, r);
		r.line[r.line_len++] = data[i];
	}
}

// Copies up to limit bytes from the pipe, without waiting for more; the
// number copied.
size_t copy_bytes(const settings &s, relay &r, size_t limit)
{
	char buf[COPY_BUFFER];
	size_t copied = 0;
	while (copied < limit) {
		size_t want = limit - copied < sizeof buf ? limit - copied : sizeof buf;
		ssize_t n = read(r.read_fd, buf, want);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		write_log(s, r, buf, static_cast<size_t>(n));
		if (s.use_syslog)
			write_syslog(s, r, buf, static_cast<size_t>(n));
		copied += static_cast<size_t>(n);
	}
	return copied;
}

} // namespace

int open_log(const char *path, relay &r)
{
	const char *slash = strrchr(path, '/');
	const char *name = slash != nullptr ? slash + 1 : path;
	char dir[PATH_MAX];
	if (slash == nullptr) {
		strcpy(dir, ".");
	} else {
		size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
		if (len >= sizeof dir) {
			errno = ENAMETOOLONG;
			return -1;
		}
		memcpy(dir, path, len);
		dir[len] = '\0';
	}
	if (*name == '\0') {
		errno = slash != nullptr ? EISDIR : ENOENT;
		return -1;
	}
	int dir_fd = above_standard(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (dir_fd == -1)
		return -1;
	int fd = above_standard(open_log_at(dir_fd, name));
	if (fd == -1) {
		int saved = errno;
		close(dir_fd);
		errno = saved;
		return -1;
	}
	r.log_fd = fd;
	r.log_dir_fd = dir_fd;
	r.log_name = name;
	return 0;
}

void relay_start(const settings &s, relay &r)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		err(1, "pipe");
	r.read_fd = fds[0];
	r.write_fd = fds[1];
	(void)fcntl(r.read_fd, F_SETPIPE_SZ, PIPE_SIZE);
	// Data coming into the pipe is a signal, SIGIO, taken with the others.
	if (fcntl(r.read_fd, F_SETOWN, getpid()) == -1 ||
	    fcntl(r.read_fd, F_SETFL, O_NONBLOCK | O_ASYNC) == -1)
		err(1, "fcntl");
	if (s.use_syslog)
		r.syslog_fd = connect_syslog();
}

void relay_attach(const settings &s, const relay &r)
{
	if (((s.capture & CAPTURE_OUTPUT) != 0 && dup2(r.write_fd, STDOUT_FILENO) == -1) ||
	    ((s.capture & CAPTURE_ERROR) != 0 && dup2(r.write_fd, STDERR_FILENO) == -1))
		err(1, "dup2");
}

void relay_copy(const settings &s, relay &r)
{
	if (r.read_fd == -1)
		return;
	// A command that writes without pause must not keep the supervisor from
	// its other events: after COPY_ROUND bytes the rest waits for the next
	// turn, which a SIGIO of our own asks for. It is sent to the process, as
	// SIGTERM, SIGCHLD and the pipe's SIGIO are, so that the wait takes the
	// lower numbers first; one raised for the thread would be taken ahead of
	// all of them, turn after turn.
	if (copy_bytes(s, r, COPY_ROUND) == COPY_ROUND)
		kill(getpid(), SIGIO);
}

void relay_finish(const settings &s, relay &r)
{
	// What the pipe holds now, and no more: another process that keeps the
	// pipe open may write on for ever.
	int held = 0;
	if (r.read_fd != -1 && ioctl(r.read_fd, FIONREAD, &held) == 0 && held > 0)
		copy_bytes(s, r, static_cast<size_t>(held));
	if (s.use_syslog)
		send_line(s, r);
}

void relay_reopen(const settings &s, relay &r)
{
	if (s.log_path == nullptr)
		return;
	int fd = above_standard(open_log_at(r.log_dir_fd, r.log_name));
	if (fd == -1) {
		warn("%s", s.log_path);
		return;
	}
	close(r.log_fd);
	r.log_fd = fd;
	r.log_failing = false;
	r.skip_line = false;
	r.cut_line = false;
	r.mid_line = false;
}
