// Keeping errno across the calls that clean up after a failure.
#pragma once

#include <cerrno>

/// Saves errno when made and puts it back when it goes out of scope, so that
/// the calls in between (a close, a removal, a message) leave the error
/// number of the failure for the caller to report.
class errno_keeper {
public:
	errno_keeper() : saved(errno) {}
	~errno_keeper() { errno = saved; }
	errno_keeper(const errno_keeper &) = delete;
	errno_keeper &operator=(const errno_keeper &) = delete;

private:
	int saved;
};
