// The relay's line state: the log's, across writes that fail, and the
// syslog messages, gathered from the byte stream, framed and queued until
// the logger takes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string_view>
#include <sys/uio.h>

/// Where the log stands in its lines, across writes that fail.
struct log_state {
	bool failing = false;	///< the last write failed (reported once)
	bool skip_line = false; ///< the rest of a line that the log could not take is dropped
	bool mid_line = false;	///< the last byte written ends no line
	bool cut_line = false;	///< a failed write cut the last line short
};

/// Appends data to the log at fd. After a failed write the rest of that
/// line is dropped, and a line cut short is ended before the log goes on
/// (unless the log was emptied meanwhile), so that the log goes on at the
/// start of a line. Returns the error of a write that failed while the log
/// was not failing already (to be reported once), else 0.
int log_write(log_state &st, int fd, const char *data, size_t len);

/// The longest text of one syslog message: a longer line goes in pieces.
inline constexpr size_t SYSLOG_TEXT_MAX = 1024;

/// The syslog line being gathered from the byte stream.
struct syslog_line {
	char text[SYSLOG_TEXT_MAX];
	size_t len = 0;
};

/// Takes bytes of data into line up to the end of a line, or until the line
/// is full and another byte of it comes; returns the number taken. *ready is
/// set when line holds a message to send (an empty line is none): the
/// caller sends it and empties line.
size_t gather_line(syslog_line &line, const char *data, size_t len, bool *ready);

/// The head of a message, "<PRI>Mmm dd hh:mm:ss ", for the local time of
/// when; its length (at most SYSLOG_HEAD_MAX).
inline constexpr size_t SYSLOG_HEAD_MAX = 32;
size_t syslog_head(char (&head)[SYSLOG_HEAD_MAX], int priority, time_t when);

/// Messages that wait for the logger, in a ring buffer of the caller's:
/// each as its head and its text, the tag added when it is sent.
struct syslog_queue {
	char *buf = nullptr;
	size_t size = 0;
	size_t head = 0;	 ///< where the first message starts
	size_t tail = 0;	 ///< where the next one goes
	size_t wrap = 0;	 ///< when tail < head: where the messages before the wrap end
	size_t count = 0;	 ///< messages waiting
	size_t sent = 0;	 ///< bytes of the first message that a stream socket took
	uint64_t dropped = 0; ///< messages lost to a full queue since the last report
};

/// Queues a message; false (and counted as dropped) when it does not fit.
bool queue_push(syslog_queue &q, std::string_view head, std::string_view text);

/// Whether messages of these lengths (head and text of each) would all fit,
/// queued one after another.
bool queue_has_room(const syslog_queue &q, std::initializer_list<size_t> messages);

/// The first message as it goes to the socket: head, tag, ": ", text, and
/// on a stream socket one NUL (the text there ending at its first NUL),
/// less the bytes already sent; the number of
/// parts used (at most 5), 0 when the queue is empty.
size_t queue_front(const syslog_queue &q, std::string_view tag, bool stream, iovec (&parts)[5]);

/// Takes sent bytes of the first message off: the whole message once all
/// of it is sent (a datagram always is).
void queue_sent(syslog_queue &q, std::string_view tag, bool stream, size_t sent);
