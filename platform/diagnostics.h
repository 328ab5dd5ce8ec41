// Diagnostics: the program name and the err/warn family.
#pragma once

#include <cerrno>
#include <cstdarg>

/// Error number for an inappropriate file type or format. Linux has none;
/// this one lies outside glibc's range and has its own text.
inline constexpr int EFTYPE = 4000;

/// Records the program name: the last path component of argv0.
void setprogname(const char *argv0);

/// The program name recorded by setprogname ("" before it was called).
const char *getprogname();

/// Sends every later message to descriptor fd instead of standard error
/// (STDERR_FILENO puts it back): daemon hands a start's failure to the
/// process that waits for it.
void set_message_fd(int fd);

/// The system's text for an error number, EFTYPE included.
const char *error_text(int errnum);

// Every message goes to standard error (or set_message_fd's descriptor) in one write: "name: message\n", and for
// the error-reporting forms "name: message: error text\n". A null format leaves
// out the message and its colon: "name: error text\n".

/// Reports errno's text and exits with status eval.
[[noreturn]] void err(int eval, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Reports the text of error number code and exits with status eval.
[[noreturn]] void errc(int eval, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
/// errc and errx with the arguments of the format in a va_list.
[[noreturn]] void verrc(int eval, int code, const char *fmt, va_list ap) __attribute__((format(printf, 3, 0)));
[[noreturn]] void verrx(int eval, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
/// Reports the message alone and exits with status eval.
[[noreturn]] void errx(int eval, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Reports errno's text and returns; errno is left as it was.
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/// Reports the text of error number code and returns.
void warnc(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/// Reports the message alone and returns.
void warnx(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
