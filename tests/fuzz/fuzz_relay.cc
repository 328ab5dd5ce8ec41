// Fuzz target of the relay's byte stream. The first bytes choose how the
// rest is cut into reads and when the logger takes messages; the rest is
// the command's output. Checked: the log holds the stream exactly; the
// messages, taken from a small queue, are the stream's lines without the
// empty ones, in pieces of at most 1024 bytes, in order, each framed
// "<PRI>HEAD TAG: TEXT" (and a NUL on a stream socket, where TEXT ends at
// its first NUL); and every message that the queue refused is counted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "fuzz_check.h"
#include "relay_lines.h"

namespace {

std::vector<std::string> expected_messages(std::string_view stream)
{
	std::vector<std::string> want;
	while (!stream.empty()) {
		size_t nl = stream.find('\n');
		std::string_view line = stream.substr(0, nl);
		stream.remove_prefix(nl == std::string_view::npos ? stream.size() : nl + 1);
		while (!line.empty()) {
			want.emplace_back(line.substr(0, SYSLOG_TEXT_MAX));
			line.remove_prefix(line.size() < SYSLOG_TEXT_MAX ? line.size() : SYSLOG_TEXT_MAX);
		}
	}
	return want;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3 || size > 16 * 1024)
		return 0;
	unsigned chunk = data[0] % 64 + 1;
	unsigned take_every = data[1] % 8;
	bool stream = (data[2] & 1) != 0;
	std::string_view in(reinterpret_cast<const char *>(data) + 3, size - 3);

	static int log_fd = memfd_create("log", 0);
	FUZZ_CHECK(log_fd >= 0);
	FUZZ_CHECK(ftruncate(log_fd, 0) == 0 && lseek(log_fd, 0, SEEK_SET) == 0);
	log_state st;

	static char buf[8192];
	syslog_queue q{buf, sizeof buf};
	syslog_line line;
	const std::string_view head = "<29>Jan  1 00:00:00 ", tag = "tag";
	std::vector<std::string> got;
	std::vector<bool> refused; // for each message gathered, in order
	auto take = [&](bool all) {
		while (q.count > 0) {
			iovec parts[5];
			size_t n = queue_front(q, tag, stream, parts);
			std::string msg;
			for (size_t i = 0; i < n; i++)
				msg.append(static_cast<const char *>(parts[i].iov_base), parts[i].iov_len);
			FUZZ_CHECK(msg.compare(0, head.size(), head) == 0);
			FUZZ_CHECK(msg.compare(head.size(), tag.size() + 2, "tag: ") == 0);
			// On a stream the one NUL ends the message.
			if (stream)
				FUZZ_CHECK(!msg.empty() && msg.find('\0') == msg.size() - 1);
			// A stream socket takes half of it first.
			if (stream && msg.size() > 1) {
				queue_sent(q, tag, true, msg.size() / 2);
				n = queue_front(q, tag, true, parts);
				size_t rest = 0;
				for (size_t i = 0; i < n; i++)
					rest += parts[i].iov_len;
				FUZZ_CHECK(rest == msg.size() - msg.size() / 2);
				queue_sent(q, tag, true, rest);
			} else {
				queue_sent(q, tag, stream, msg.size());
			}
			size_t text_at = head.size() + tag.size() + 2;
			got.push_back(msg.substr(text_at, msg.size() - text_at - (stream ? 1 : 0)));
			if (!all)
				return;
		}
	};
	auto queue = [&]() {
		refused.push_back(!queue_push(q, head, {line.text, line.len}));
		line.len = 0;
	};

	size_t reads = 0;
	for (std::string_view rest = in; !rest.empty(); reads++) {
		std::string_view piece = rest.substr(0, chunk);
		rest.remove_prefix(piece.size());
		FUZZ_CHECK(log_write(st, log_fd, piece.data(), piece.size()) == 0);
		while (!piece.empty()) {
			bool ready;
			size_t taken = gather_line(line, piece.data(), piece.size(), &ready);
			FUZZ_CHECK(taken > 0 || ready);
			if (ready)
				queue();
			piece.remove_prefix(taken);
		}
		if (take_every != 0 && reads % take_every == 0)
			take(false);
	}
	if (line.len > 0)
		queue();
	take(true);

	std::string log(in.size() + 1, '\0');
	FUZZ_CHECK(pread(log_fd, log.data(), log.size(), 0) == static_cast<ssize_t>(in.size()));
	FUZZ_CHECK(std::string_view(log.data(), in.size()) == in);

	// The messages in order, less those the full queue refused.
	std::vector<std::string> want = expected_messages(in);
	FUZZ_CHECK(refused.size() == want.size());
	std::vector<std::string> kept;
	uint64_t n_refused = 0;
	for (size_t i = 0; i < want.size(); i++) {
		if (refused[i])
			n_refused++;
		else
			kept.push_back(stream ? want[i].substr(0, want[i].find('\0')) : want[i]);
	}
	FUZZ_CHECK(q.dropped == n_refused);
	FUZZ_CHECK(got == kept);
	return 0;
}
