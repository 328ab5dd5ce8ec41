// Times on the monotonic clock, for the supervisor's deadlines.
#pragma once

#include <ctime>

inline timespec monotonic_now()
{
	timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t;
}

/// The time at has come by now.
inline bool reached(const timespec &now, const timespec &at)
{
	return now.tv_sec > at.tv_sec || (now.tv_sec == at.tv_sec && now.tv_nsec >= at.tv_nsec);
}

/// t moved on by ms milliseconds.
inline timespec later_by(timespec t, long ms)
{
	t.tv_sec += ms / 1000;
	t.tv_nsec += ms % 1000 * 1000000L;
	if (t.tv_nsec >= 1000000000L) {
		t.tv_nsec -= 1000000000L;
		t.tv_sec++;
	}
	return t;
}

/// t moved on by a whole number of seconds.
inline timespec seconds_after(timespec t, unsigned seconds)
{
	t.tv_sec += static_cast<time_t>(seconds);
	return t;
}

/// The time from now to at; zero once at has come.
inline timespec time_until(const timespec &now, const timespec &at)
{
	timespec left = {0, 0};
	if (reached(now, at))
		return left;
	left.tv_sec = at.tv_sec - now.tv_sec;
	left.tv_nsec = at.tv_nsec - now.tv_nsec;
	if (left.tv_nsec < 0) {
		left.tv_nsec += 1000000000L;
		left.tv_sec--;
	}
	return left;
}

/// Milliseconds from now to when, rounded up; 0 once when has come.
inline long ms_until(const timespec &now, const timespec &when)
{
	if (reached(now, when))
		return 0;
	return (when.tv_sec - now.tv_sec) * 1000 + (when.tv_nsec - now.tv_nsec) / 1000000 + 1;
}
