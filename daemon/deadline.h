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
