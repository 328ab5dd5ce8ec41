// Keeping the error number across calls that may change it.
#pragma once

#include <cerrno>

/// Puts errno back, when it goes out of scope, to the value it had when the
/// keeper was made: a clean-up between a failure and its message (removing a
/// file, closing a descriptor) then never changes the error text reported.
class errno_keeper {
public:
	errno_keeper() = default;
	errno_keeper(const errno_keeper &) = delete;
	errno_keeper &operator=(const errno_keeper &) = delete;
	~errno_keeper() { errno = saved_; }

private:
	int saved_ = errno;
};
