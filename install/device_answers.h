// What a run learns of the devices that hold its files.
#pragma once

#include <sys/types.h>

/// What a run learns of the devices that hold its files, so that every file
/// on one device gets the same answer: whether it refused to clone. main
/// holds the run's; the copy routine fills it in.
struct device_answers {
	struct answer {
		dev_t dev;
		bool clone_refused;
	};
	static constexpr int REMEMBERED = 4;
	answer known[REMEMBERED];
	int count = 0;
};
