// The relay's line state: the log's, and the syslog messages on their way.
#include "relay_lines.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A message in the queue: the lengths of its head and text, then both.
struct record_head {
	uint16_t head_len;
	uint16_t text_len;
};

size_t record_size(const record_head &r)
{
	return sizeof(record_head) + r.head_len + r.text_len;
}

record_head front_record(const syslog_queue &q)
{
	record_head r;
	memcpy(&r, q.buf + q.head, sizeof r);
	return r;
}

// The length of the text that goes to the socket: on a stream socket, where
// a NUL ends a message, the text up to its first NUL, as syslog(3) sends a
// string, so that no line of the command's frames a message of its own.
size_t text_sent(const char *text, const record_head &r, bool stream)
{
	const void *nul = stream ? memchr(text, '\0', r.text_len) : nullptr;
	return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text) : r.text_len;
}

// The bytes of the first message that go to the socket.
size_t message_size(const syslog_queue &q, const record_head &r, std::string_view tag, bool stream)
{
	const char *text = q.buf + q.head + sizeof r + r.head_len;
	return r.head_len + tag.size() + 2 + text_sent(text, r, stream) + (stream ? 1 : 0);
}

} // namespace

int log_write(log_state &st, int fd, const char *data, size_t len)
{
	if (st.skip_line) {
		const char *nl = static_cast<const char *>(memchr(data, '\n', len));
		if (nl == nullptr)
			return 0;
		len -= static_cast<size_t>(nl + 1 - data);
		data = nl + 1;
		st.skip_line = false;
		// Nothing was written: the log is failing still, as far as we know.
		if (len == 0)
			return 0;
	}
	if (st.cut_line && len > 0) {
		struct stat sb;
		if (fstat(fd, &sb) == 0 && sb.st_size > 0 && write(fd, "\n", 1) != 1) {
			st.skip_line = data[len - 1] != '\n';
			return 0;
		}
		st.cut_line = false;
	}
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0) {
			int error = n == 0 ? EIO : errno;
			bool first = !st.failing;
			st.failing = true;
			st.cut_line = st.mid_line;
			st.skip_line = data[len - 1] != '\n';
			return first ? error : 0;
		}
		st.mid_line = data[n - 1] != '\n';
		data += n;
		len -= static_cast<size_t>(n);
	}
	st.failing = false;
	return 0;
}

size_t gather_line(syslog_line &line, const char *data, size_t len, bool *ready)
{
	*ready = false;
	for (size_t i = 0; i < len; i++) {
		if (data[i] == '\n') {
			*ready = line.len > 0;
			return i + 1;
		}
		if (line.len == sizeof line.text) {
			*ready = true;
			return i;
		}
		line.text[line.len++] = data[i];
	}
	return len;
}

size_t syslog_head(char (&head)[SYSLOG_HEAD_MAX], int priority, time_t when)
{
	int n = snprintf(head, sizeof head, "<%d>", priority);
	size_t len = n > 0 ? static_cast<size_t>(n) : 0;
	tm local;
	if (localtime_r(&when, &local) != nullptr)
		len += strftime(head + len, sizeof head - len, "%b %e %T ", &local);
	return len;
}

namespace {

// Takes the room for a record of need bytes at the queue's tail: where it
// goes, or false when it does not fit. In a line: the messages from head to
// tail. Wrapped: from head to wrap, then from the start to tail, which
// stays below head, so that a full ring is never taken for an empty one.
bool take_room(syslog_queue &q, size_t need, size_t *at)
{
	if (q.count == 0)
		q.head = q.tail = q.wrap = 0;
	bool in_line = q.count > 0 && q.tail > q.head;
	if (q.count == 0 ? q.size >= need : in_line && q.size - q.tail >= need) {
		*at = q.tail;
	} else if (in_line && q.head > need) {
		q.wrap = q.tail;
		*at = 0;
	} else if (!in_line && q.count > 0 && q.head - q.tail > need) {
		*at = q.tail;
	} else {
		return false;
	}
	q.tail = *at + need;
	q.count++;
	return true;
}

} // namespace

bool queue_push(syslog_queue &q, std::string_view head, std::string_view text)
{
	record_head r{static_cast<uint16_t>(head.size()), static_cast<uint16_t>(text.size())};
	size_t at;
	if (!take_room(q, record_size(r), &at)) {
		q.dropped++;
		return false;
	}
	memcpy(q.buf + at, &r, sizeof r);
	memcpy(q.buf + at + sizeof r, head.data(), head.size());
	memcpy(q.buf + at + sizeof r + head.size(), text.data(), text.size());
	return true;
}

bool queue_has_room(const syslog_queue &q, std::initializer_list<size_t> messages)
{
	syslog_queue trial = q;
	size_t at;
	for (size_t len : messages)
		if (!take_room(trial, sizeof(record_head) + len, &at))
			return false;
	return true;
}

size_t queue_front(const syslog_queue &q, std::string_view tag, bool stream, iovec (&parts)[5])
{
	if (q.count == 0)
		return 0;
	record_head r = front_record(q);
	static constexpr char separator[] = ": ";
	static constexpr char nul[] = "";
	char *at = q.buf + q.head + sizeof r;
	iovec all[5] = {
		{at, r.head_len},
		{const_cast<char *>(tag.data()), tag.size()},
		{const_cast<char *>(separator), 2},
		{at + r.head_len, text_sent(at + r.head_len, r, stream)},
		{const_cast<char *>(nul), 1},
	};
	size_t skip = q.sent;
	size_t n = 0;
	for (size_t i = 0; i < (stream ? 5U : 4U); i++) {
		if (skip >= all[i].iov_len) {
			skip -= all[i].iov_len;
			continue;
		}
		parts[n] = {static_cast<char *>(all[i].iov_base) + skip, all[i].iov_len - skip};
		skip = 0;
		n++;
	}
	return n;
}

void queue_sent(syslog_queue &q, std::string_view tag, bool stream, size_t sent)
{
	if (q.count == 0)
		return;
	record_head r = front_record(q);
	q.sent += sent;
	if (!stream || q.sent >= message_size(q, r, tag, stream)) {
		q.sent = 0;
		q.head += record_size(r);
		q.count--;
		if (q.count == 0)
			q.head = q.tail = q.wrap = 0;
		else if (q.head == q.wrap && q.tail < q.head) {
			q.head = 0;
			q.wrap = 0;
		}
	}
}
