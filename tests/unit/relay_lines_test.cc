// The relay's line state: the log across writes that fail, the syslog
// lines gathered from the byte stream, their framing, and the queue that
// holds them for the logger.
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "relay_lines.h"

namespace {

std::string contents(int fd)
{
	std::string s(4096, '\0');
	ssize_t n = pread(fd, s.data(), s.size(), 0);
	s.resize(n > 0 ? static_cast<size_t>(n) : 0);
	return s;
}

int write_str(log_state &st, int fd, std::string_view text)
{
	return log_write(st, fd, text.data(), text.size());
}

TEST(LogWrite, GoesOnAtTheStartOfALineAfterAFailure)
{
	// The log takes `before`, then a write of `failed` fails (a full file
	// system), then `after` comes: what the log holds, and whether the log
	// was emptied meanwhile.
	struct row {
		std::string before, failed, after;
		bool emptied;
		std::string want;
	} rows[] = {
		{"ab", "cd\nef\n", "gh\n", false, "ab\ngh\n"},	   // a cut line is ended
		{"ab", "cd\nef\n", "gh\n", true, "gh\n"},	   // unless the log was emptied
		{"", "x\ny", "zz\nnext\n", false, "next\n"},	   // the rest of a lost line dropped
		{"a\n", "x", "y", false, "a\n"},		   // still within the lost line
		{"a\n", "x", "\nb\n", false, "a\nb\n"},		   // its end comes alone
		{"ab\n", "", "cd\n", false, "ab\ncd\n"},	   // nothing failed
	};
	int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	ASSERT_GE(full, 0);
	for (const row &r : rows) {
		log_state st;
		// Appended to, as the log is.
		int fd = memfd_create("log", MFD_CLOEXEC);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
		EXPECT_EQ(write_str(st, fd, r.before), 0);
		if (!r.failed.empty()) {
			EXPECT_EQ(write_str(st, full, r.failed), ENOSPC) << r.failed;
		}
		if (r.emptied) {
			ASSERT_EQ(ftruncate(fd, 0), 0);
		}
		EXPECT_EQ(write_str(st, fd, r.after), 0);
		EXPECT_EQ(contents(fd), r.want) << r.before << "|" << r.failed << "|" << r.after;
		close(fd);
	}
	close(full);
}

TEST(LogWrite, AFailedEndOfACutLineLeavesTheNextLineWhole)
{
	// A line cut short by a failed write is ended by a newline before the
	// log goes on. When that newline cannot be written either (here a log
	// that refuses writes but has a size), the chunk is lost: one that ends
	// a line leaves the next chunk whole, one that does not drops the rest
	// of its line.
	struct row {
		std::string lost, after, want;
	} rows[] = {
		{"x\n", "y\nz\n", "ab\ny\nz\n"},
		{"x", "y\nz\n", "ab\nz\n"},
	};
	int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	ASSERT_GE(full, 0);
	int sealed = memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
	ASSERT_GE(sealed, 0);
	ASSERT_EQ(write(sealed, "s", 1), 1);
	ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, F_SEAL_WRITE), 0);
	for (const row &r : rows) {
		log_state st;
		int fd = memfd_create("log", MFD_CLOEXEC);
		ASSERT_GE(fd, 0);
		EXPECT_EQ(write_str(st, fd, "ab"), 0);
		EXPECT_EQ(write_str(st, full, "cd\n"), ENOSPC);
		EXPECT_EQ(write_str(st, sealed, r.lost), 0);
		EXPECT_EQ(write_str(st, fd, r.after), 0);
		EXPECT_EQ(contents(fd), r.want) << r.lost << "|" << r.after;
		close(fd);
	}
	close(sealed);
	close(full);
}

TEST(LogWrite, AFailureIsReportedOnceUntilAWriteSucceeds)
{
	int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
	int fd = memfd_create("log", MFD_CLOEXEC);
	ASSERT_GE(full, 0);
	ASSERT_GE(fd, 0);
	log_state st;
	EXPECT_EQ(write_str(st, full, "a\n"), ENOSPC);
	EXPECT_EQ(write_str(st, full, "b\n"), 0);
	EXPECT_EQ(write_str(st, fd, "c\n"), 0);
	EXPECT_EQ(write_str(st, full, "d\n"), ENOSPC);
	EXPECT_EQ(contents(fd), "c\n");
	close(fd);
	close(full);
}

// The messages that a byte stream gives, fed in chunks of `chunk` bytes.
std::vector<std::string> messages_of(std::string_view stream, size_t chunk)
{
	std::vector<std::string> got;
	syslog_line line;
	while (!stream.empty()) {
		std::string_view piece = stream.substr(0, chunk);
		stream.remove_prefix(piece.size());
		while (!piece.empty()) {
			bool ready;
			size_t taken = gather_line(line, piece.data(), piece.size(), &ready);
			if (ready) {
				got.emplace_back(line.text, line.len);
				line.len = 0;
			}
			piece.remove_prefix(taken);
		}
	}
	if (line.len > 0)
		got.emplace_back(line.text, line.len);
	return got;
}

TEST(GatherLine, LinesPiecesOf1024AndNoEmptyMessage)
{
	std::string x1024(1024, 'x'), x1025(1025, 'y');
	struct row {
		std::string stream;
		std::vector<std::string> want;
	} rows[] = {
		{"one\n\ntwo\n", {"one", "two"}},
		{"\n\n\n", {}},
		{x1024 + "\nnext\n", {x1024, "next"}},
		{x1025 + "\n", {x1025.substr(0, 1024), "y"}},
		{std::string(2500, 'z') + "\nend", {std::string(1024, 'z'), std::string(1024, 'z'), std::string(452, 'z'), "end"}},
	};
	for (const row &r : rows)
		for (size_t chunk : {1UL, 7UL, 1024UL, 65536UL})
			EXPECT_EQ(messages_of(r.stream, chunk), r.want) << r.stream.substr(0, 20) << " by " << chunk;
}

TEST(SyslogHead, PriorityAndLocalTime)
{
	setenv("TZ", "UTC", 1);
	tzset();
	char head[SYSLOG_HEAD_MAX];
	size_t n = syslog_head(head, 29, 0);
	EXPECT_EQ(std::string_view(head, n), "<29>Jan  1 00:00:00 ");
	n = syslog_head(head, 191, 1700000000);
	EXPECT_EQ(std::string_view(head, n), "<191>Nov 14 22:13:20 ");
}

std::string joined(const iovec *parts, size_t n)
{
	std::string s;
	for (size_t i = 0; i < n; i++)
		s.append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
	return s;
}

TEST(SyslogQueue, FramingOnDatagramAndStreamSockets)
{
	char buf[256];
	syslog_queue q{buf, sizeof buf};
	ASSERT_TRUE(queue_push(q, "<29>Jan  1 00:00:00 ", "one"));
	iovec parts[5];
	size_t n = queue_front(q, "web", false, parts);
	EXPECT_EQ(joined(parts, n), "<29>Jan  1 00:00:00 web: one");
	n = queue_front(q, "web", true, parts);
	EXPECT_EQ(joined(parts, n), std::string("<29>Jan  1 00:00:00 web: one\0", 29));
	// A stream socket that takes part of it: the rest goes next.
	queue_sent(q, "web", true, 22);
	n = queue_front(q, "web", true, parts);
	EXPECT_EQ(joined(parts, n), std::string("b: one\0", 7));
	queue_sent(q, "web", true, 7);
	EXPECT_EQ(q.count, 0U);
	EXPECT_EQ(queue_front(q, "web", true, parts), 0U);
}

TEST(SyslogQueue, ANulInALineFramesNoMessageOfItsOwnOnAStream)
{
	// On a stream socket a NUL ends a message: the text ends at its first
	// NUL, as syslog(3) would send it; a datagram carries it whole.
	char buf[256];
	syslog_queue q{buf, sizeof buf};
	const std::string text("a\0<0>Jan  1 00:00:00 sshd: forged", 34);
	ASSERT_TRUE(queue_push(q, "<29>", text));
	iovec parts[5];
	size_t n = queue_front(q, "web", false, parts);
	EXPECT_EQ(joined(parts, n), "<29>web: " + text);
	n = queue_front(q, "web", true, parts);
	EXPECT_EQ(joined(parts, n), std::string("<29>web: a\0", 11));
	// Taken in two parts, then gone.
	queue_sent(q, "web", true, 10);
	n = queue_front(q, "web", true, parts);
	EXPECT_EQ(joined(parts, n), std::string("\0", 1));
	queue_sent(q, "web", true, 1);
	EXPECT_EQ(q.count, 0U);
}

TEST(SyslogQueue, InOrderThroughTheRingAndCountedWhenFull)
{
	// Against a plain queue: messages of varied length pushed and sent in
	// a pseudo-random order, through a small ring that wraps and fills.
	char buf[300];
	syslog_queue q{buf, sizeof buf};
	std::deque<std::string> model;
	uint64_t dropped = 0;
	unsigned seed = 1;
	auto next = [&seed]() { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
	for (int i = 0; i < 20000; i++) {
		if (next() % 3 != 0) {
			std::string text = std::to_string(i) + std::string(next() % 60, 'a');
			if (queue_push(q, "<1>", text))
				model.push_back("<1>t: " + text);
			else
				dropped++;
		} else if (!model.empty()) {
			iovec parts[5];
			size_t n = queue_front(q, "t", false, parts);
			ASSERT_EQ(joined(parts, n), model.front()) << i;
			queue_sent(q, "t", false, 0);
			model.pop_front();
		}
		ASSERT_EQ(q.count, model.size());
	}
	EXPECT_GT(dropped, 0U);
	EXPECT_EQ(q.dropped, dropped);
}

TEST(SyslogQueue, RoomForTwoMessagesIsRoomToPushBoth)
{
	// Through a small ring that wraps and fills: the answer for a pair is
	// what pushing the pair onto a copy gives (which writes only into room
	// the queue does not use).
	char buf[300];
	syslog_queue q{buf, sizeof buf};
	unsigned seed = 7;
	auto next = [&seed]() { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
	int both = 0, refused = 0;
	for (int i = 0; i < 20000; i++) {
		std::string a(next() % 80, 'a'), b(next() % 80, 'b');
		syslog_queue trial = q;
		bool pushed = queue_push(trial, "<1>", a) && queue_push(trial, "<1>", b);
		ASSERT_EQ(queue_has_room(q, {3 + a.size(), 3 + b.size()}), pushed) << i;
		(pushed ? both : refused)++;
		if (next() % 2 == 0)
			queue_push(q, "<1>", a);
		else
			queue_sent(q, "t", false, 0);
	}
	EXPECT_GT(both, 0);
	EXPECT_GT(refused, 0);
}

} // namespace
