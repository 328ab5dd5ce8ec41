// The output relay: the command's captured streams, read by the supervisor
// from one pipe and copied to the log file and, through a queue that waits
// for the logger, to syslog.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "daemon.h"
#include "deadline.h"
#include "diagnostics.h"
#include "regular_file.h"
#include "split_path.h"
#include "stdfds.h"

namespace {

// Reads of the pipe: large, so that a command writing fast costs the
// supervisor few calls; smaller under -S, where the queue takes its share
// of the memory. The pipe is made this large where the system allows, so
// that a command writing fast wakes the supervisor less often.
constexpr size_t COPY_BUFFER = 256 * 1024;
constexpr size_t COPY_BUFFER_SYSLOG = 32 * 1024;
constexpr int PIPE_SIZE = 1024 * 1024;
// Bytes copied in one turn of the supervisor's loop, so that its other
// events get their turn while a command writes without pause.
constexpr size_t COPY_ROUND = 1024 * 1024;
// The messages that wait for the logger: at most this many bytes, so that
// the supervisor stays under 2 MiB with the queue full.
constexpr size_t QUEUE_SIZE = 256 * 1024;
// How long the end of the supervision waits for the logger to take the
// queue, and how often a logger out of reach is tried again.
constexpr int CLOSE_WAIT_MS = 1000;
constexpr long CONNECT_RETRY_MS = 1000;

// Whether an existing log may be written: it has one link, and it is the
// supervisor's user's, or its directory is one that no one but root and
// that user can write. Else another user may have put it there to receive
// what the command writes.
bool log_trusted(int dir_fd, int fd)
{
	struct stat file, dir;
	if (fstat(fd, &file) == -1 || fstat(dir_fd, &dir) == -1 || file.st_nlink != 1)
		return false;
	if (file.st_uid == geteuid())
		return true;
	return (dir.st_uid == 0 || dir.st_uid == geteuid()) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The log at name in dir_fd, opened for appending: a regular file that is
// ours to write (EPERM when not), above the standard descriptors, or -1
// with errno.
int open_log_at(int dir_fd, const char *name)
{
	bool created;
	int fd = above_standard(open_regular_at(dir_fd, name, O_WRONLY | O_APPEND, 0600, &created));
	if (fd == -1 || created || log_trusted(dir_fd, fd))
		return fd;
	close(fd);
	errno = EPERM;
	return -1;
}

void write_log(const settings &s, relay &r, const char *data, size_t len)
{
	if (r.log_fd == -1)
		return;
	int error = log_write(r.log, r.log_fd, data, len);
	if (error != 0)
		warnc(error, "%s", s.log_path);
}

// Queues the notice of the messages lost since the last one, when it fits
// together with a message of then_len bytes behind it: a notice never takes
// the place of the line that follows it. Told on standard error as it is
// queued.
bool queue_notice(relay &r, std::string_view head, size_t then_len)
{
	syslog_queue &q = r.queue;
	uint64_t lost = q.dropped;
	char note[64];
	int n = snprintf(note, sizeof note, "%llu messages lost", static_cast<unsigned long long>(lost));
	size_t note_len = n > 0 ? static_cast<size_t>(n) : 0;
	if (!queue_has_room(q, {head.size() + note_len, then_len}))
		return false;
	q.dropped = 0;
	queue_push(q, head, {note, note_len});
	warnx("%s: %llu messages lost", SYSLOG_SOCKET, static_cast<unsigned long long>(lost));
	return true;
}

// Tells the loss as soon as the queue has room for it and a whole line
// after it, whether or not another line comes.
void tell_loss(const settings &s, relay &r)
{
	if (r.queue.dropped == 0)
		return;
	char head[SYSLOG_HEAD_MAX];
	size_t head_len = syslog_head(head, s.syslog_facility | s.syslog_priority, time(nullptr));
	(void)queue_notice(r, {head, head_len}, SYSLOG_HEAD_MAX + SYSLOG_TEXT_MAX);
}

// Queues text as a message, the notice of those lost before it first. When
// the two do not fit, the message is lost too, and counted.
void queue_message(const settings &s, relay &r, std::string_view text)
{
	char head[SYSLOG_HEAD_MAX];
	size_t head_len = syslog_head(head, s.syslog_facility | s.syslog_priority, time(nullptr));
	syslog_queue &q = r.queue;
	if (q.dropped > 0 && !queue_notice(r, {head, head_len}, head_len + text.size()))
		q.dropped++;
	else
		queue_push(q, {head, head_len}, text);
}

// Queues the gathered line.
void queue_line(const settings &s, relay &r)
{
	queue_message(s, r, {r.line.text, r.line.len});
	r.line.len = 0;
}

void gather_syslog(const settings &s, relay &r, const char *data, size_t len)
{
	while (len > 0) {
		bool ready;
		size_t taken = gather_line(r.line, data, len, &ready);
		if (ready)
			queue_line(s, r);
		data += taken;
		len -= taken;
	}
}

// Copies up to limit bytes from the pipe, without waiting for more.
void copy_bytes(const settings &s, relay &r, size_t limit)
{
	char *buf = r.copy_buf;
	size_t copied = 0;
	while (copied < limit) {
		size_t want = limit - copied < r.copy_size ? limit - copied : r.copy_size;
		ssize_t n = read(r.read_fd, buf, want);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		write_log(s, r, buf, static_cast<size_t>(n));
		if (s.use_syslog)
			gather_syslog(s, r, buf, static_cast<size_t>(n));
		copied += static_cast<size_t>(n);
	}
}

void disconnect(relay &r)
{
	close(r.syslog_fd);
	r.syslog_fd = -1;
	// A message cut short on a stream goes again whole.
	r.queue.sent = 0;
}

// One try at connecting; the next is due a second later.
bool try_connect(relay &r, const timespec &now)
{
	if (connect_syslog(r) == 0)
		return true;
	r.connect_at = later_by(now, CONNECT_RETRY_MS);
	return false;
}

// One socket of type to the logger, connected without waiting; -1 with errno.
int connect_as(int type)
{
	int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	if (fd == -1)
		return -1;
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, SYSLOG_SOCKET, sizeof SYSLOG_SOCKET);
	if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == -1) {
		int error = errno;
		close(fd);
		errno = error;
		return -1;
	}
	return above_standard(fd);
}

} // namespace

int open_log(const char *path, relay &r)
{
	path_split parts = split_path(path);
	const char *name = path + parts.head.size();
	char dir[PATH_MAX];
	if (*name == '\0') {
		errno = parts.head.empty() ? ENOENT : EISDIR;
		return -1;
	}
	if (!directory_of(path, dir)) {
		errno = ENAMETOOLONG;
		return -1;
	}
	int dir_fd = above_standard(open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (dir_fd == -1)
		return -1;
	int fd = open_log_at(dir_fd, name);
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

int connect_syslog(relay &r)
{
	int fd = connect_as(SOCK_DGRAM);
	bool stream = false;
	if (fd == -1) {
		fd = connect_as(SOCK_STREAM);
		stream = true;
	}
	if (fd == -1)
		return -1;
	r.syslog_fd = fd;
	r.syslog_stream = stream;
	return 0;
}

const char *relay_start(const settings &s, relay &r)
{
	int fds[2];
	if (pipe2(fds, O_CLOEXEC) == -1)
		return "pipe";
	r.read_fd = fds[0];
	r.write_fd = fds[1];
	(void)fcntl(r.read_fd, F_SETPIPE_SZ, PIPE_SIZE);
	if (fcntl(r.read_fd, F_SETFL, O_NONBLOCK) == -1)
		return "fcntl";
	// One mapping for the reads and the queue, whose pages are taken as
	// messages wait, and never all of them while the logger reads.
	r.copy_size = s.use_syslog ? COPY_BUFFER_SYSLOG : COPY_BUFFER;
	size_t queue_size = s.use_syslog ? QUEUE_SIZE : 0;
	void *buf = mmap(nullptr, r.copy_size + queue_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (buf == MAP_FAILED)
		return "mmap";
	r.copy_buf = static_cast<char *>(buf);
	if (!s.use_syslog)
		return nullptr;
	r.queue.buf = r.copy_buf + r.copy_size;
	r.queue.size = queue_size;
	r.connect_at = monotonic_now();
	return nullptr;
}

void relay_attach(const settings &s, const relay &r)
{
	if (((s.capture & CAPTURE_OUTPUT) != 0 && dup2(r.write_fd, STDOUT_FILENO) == -1) ||
	    ((s.capture & CAPTURE_ERROR) != 0 && dup2(r.write_fd, STDERR_FILENO) == -1))
		err(1, "dup2");
}

void relay_copy(const settings &s, relay &r)
{
	if (r.read_fd != -1)
		copy_bytes(s, r, COPY_ROUND);
}

namespace {

// Sends what the logger takes now.
void send_queue(const settings &s, relay &r, const timespec &now)
{
	syslog_queue &q = r.queue;
	bool reconnected = false;
	while (q.count > 0) {
		if (r.syslog_fd == -1) {
			if (reconnected || !reached(now, r.connect_at) || !try_connect(r, now))
				return;
			reconnected = true;
		}
		iovec parts[5];
		msghdr message = {};
		message.msg_iov = parts;
		message.msg_iovlen = queue_front(q, s.syslog_tag, r.syslog_stream, parts);
		ssize_t n = sendmsg(r.syslog_fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (n >= 0) {
			queue_sent(q, s.syslog_tag, r.syslog_stream, static_cast<size_t>(n));
			continue;
		}
		if (errno == EINTR)
			continue;
		if (errno == EAGAIN)
			return;
		if (errno == EMSGSIZE) {
			// Too long for any logger: lost.
			queue_sent(q, s.syslog_tag, false, 0);
			q.dropped++;
			continue;
		}
		// The logger went away, or came back on another socket: connected
		// to anew, at once and then once a second.
		disconnect(r);
		r.connect_at = now;
	}
}

} // namespace

void relay_send(const settings &s, relay &r, const timespec &now)
{
	send_queue(s, r, now);
	tell_loss(s, r);
}

bool relay_wants_socket(const relay &r)
{
	return r.syslog_fd != -1 && r.queue.count > 0;
}

bool relay_deadline(const relay &r, timespec &when)
{
	if (r.syslog_fd != -1 || r.queue.count == 0)
		return false;
	when = r.connect_at;
	return true;
}

void relay_finish(const settings &s, relay &r)
{
	// What the pipe holds now, and no more: another process that keeps the
	// pipe open may write on for ever.
	int held_bytes = 0;
	if (r.read_fd != -1 && ioctl(r.read_fd, FIONREAD, &held_bytes) == 0 && held_bytes > 0)
		copy_bytes(s, r, static_cast<size_t>(held_bytes));
	if (s.use_syslog && r.line.len > 0)
		queue_line(s, r);
	if (s.use_syslog)
		relay_send(s, r, monotonic_now());
}

void relay_close(const settings &s, relay &r)
{
	relay_finish(s, r);
	if (!s.use_syslog || r.queue.buf == nullptr)
		return;
	timespec now = monotonic_now();
	timespec until = later_by(now, CLOSE_WAIT_MS);
	while (r.queue.count > 0 && !reached(now, until)) {
		timespec retry;
		long wait = ms_until(now, until);
		if (relay_deadline(r, retry) && ms_until(now, retry) < wait)
			wait = ms_until(now, retry);
		pollfd socket_ready = {r.syslog_fd, POLLOUT, 0};
		(void)poll(&socket_ready, r.syslog_fd != -1 ? 1 : 0, static_cast<int>(wait));
		now = monotonic_now();
		relay_send(s, r, now);
	}
	uint64_t lost = r.queue.dropped + r.queue.count;
	if (lost > 0)
		warnx("%s: %llu messages lost", SYSLOG_SOCKET, static_cast<unsigned long long>(lost));
	r.queue.dropped = 0;
	r.queue.count = 0;
}

void relay_tell(const settings &s, relay &r, std::string_view text)
{
	if (s.use_syslog && r.queue.buf != nullptr)
		queue_message(s, r, text.size() < SYSLOG_TEXT_MAX ? text : text.substr(0, SYSLOG_TEXT_MAX));
}

void relay_reopen(const settings &s, relay &r)
{
	if (s.log_path == nullptr)
		return;
	int fd = open_log_at(r.log_dir_fd, r.log_name);
	if (fd == -1) {
		warn("%s", s.log_path);
		return;
	}
	close(r.log_fd);
	r.log_fd = fd;
	r.log = log_state{};
}
