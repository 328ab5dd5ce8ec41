// The err/warn family, written to standard error in one write per message.
#include "diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "errno_keeper.h"
#include "split_path.h"

namespace {

// Points into the argv0 given to setprogname, not at a copy, so that string must stay valid while
// messages are written.
const char *progname = "";
int message_fd = STDERR_FILENO;

// Room for a message naming two paths of PATH_MAX bytes and an error text.
constexpr size_t MESSAGE_MAX = 3 * 4096 + 512;

// Builds the whole line in a stack buffer, cutting what does not fit, then writes it. The 0 in the
// attribute limits the compiler to checking the format string, as the arguments come in a va_list.
__attribute__((format(printf, 3, 0))) void vreport(bool with_error, int code, const char *fmt, va_list ap)
{
	char buf[MESSAGE_MAX];
	size_t len = 0;
	auto append = [&](std::string_view s) {
		// One byte is held back here so that the closing newline fits even after a cut.
		size_t n = s.size() < sizeof buf - 1 - len ? s.size() : sizeof buf - 1 - len;
		memcpy(buf + len, s.data(), n);
		len += n;
	};

	append(progname);
	append(": ");
	if (fmt != nullptr) {
		int n = vsnprintf(buf + len, sizeof buf - 1 - len, fmt, ap);
		// vsnprintf returns the length it wanted, not what it stored. With len 4, a 20000-byte
		// message stores 12794 bytes and its terminator, so len becomes 12798, and the next append
		// overwrites that terminator.
		if (n > 0)
			len += static_cast<size_t>(n) < sizeof buf - 1 - len ? n : sizeof buf - 2 - len;
		if (with_error)
			append(": ");
	}
	if (with_error)
		append(error_text(code));
	buf[len++] = '\n';

	// Standard output goes first, so that progress lines already printed
	// stand before the message on a shared terminal.
	fflush(stdout);
	const char *p = buf;
	// A short write continues with the rest; any error but EINTR drops the remainder.
	while (len > 0) {
		ssize_t w = write(message_fd, p, len);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			break;
		p += w;
		len -= static_cast<size_t>(w);
	}
}

} // namespace

void setprogname(const char *argv0)
{
	if (argv0 == nullptr)
		return;
	progname = argv0 + split_path(argv0).head.size();
}

void set_message_fd(int fd)
{
	message_fd = fd;
}

const char *getprogname()
{
	return progname;
}

const char *error_text(int errnum)
{
	// strerror does not know this number, which exists only in this program.
	if (errnum == EFTYPE)
		return "Inappropriate file type or format";
	return strerror(errnum);
}

void err(int eval, const char *fmt, ...)
{
	// Taken before vreport, whose fflush and write may change errno.
	int code = errno;
	va_list ap;
	va_start(ap, fmt);
	vreport(true, code, fmt, ap);
	va_end(ap);
	exit(eval);
}

void errc(int eval, int code, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vreport(true, code, fmt, ap);
	va_end(ap);
	exit(eval);
}

void verrc(int eval, int code, const char *fmt, va_list ap)
{
	// The caller that started ap must also end it.
	vreport(true, code, fmt, ap);
	exit(eval);
}

void verrx(int eval, const char *fmt, va_list ap)
{
	vreport(false, 0, fmt, ap);
	exit(eval);
}

void errx(int eval, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vreport(false, 0, fmt, ap);
	va_end(ap);
	exit(eval);
}

void warn(const char *fmt, ...)
{
	// Restores errno on return, after vreport's own calls may have changed it.
	const errno_keeper kept;
	int code = errno;
	va_list ap;
	va_start(ap, fmt);
	vreport(true, code, fmt, ap);
	va_end(ap);
}

void warnc(int code, const char *fmt, ...)
{
	const errno_keeper kept;
	va_list ap;
	va_start(ap, fmt);
	vreport(true, code, fmt, ap);
	va_end(ap);
}

void warnx(const char *fmt, ...)
{
	const errno_keeper kept;
	va_list ap;
	va_start(ap, fmt);
	vreport(false, 0, fmt, ap);
	va_end(ap);
}
