// eraseblk: asks the driver of a block-erasable storage device to erase one
// range of bytes, in one device-control request on the device node: a
// discard on a block device, an erase on a flash (MTD) device, the erase
// request itself on any other device.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "diagnostics.h"
#include "help.h"
#include "stdfds.h"
#include "erase_request.h"
#include "operands.h"

namespace {

constexpr std::string_view USAGE_TEXT = "usage: eraseblk <device> erase <offset> <size>\n";

// What --help prints behind the usage text: the size's block rule, which
// a reader of the usage line alone would not guess, and the options.
constexpr std::string_view OPTIONS_TEXT =
	"A size of 32767 or less counts erase blocks of 128 KiB, a larger one bytes:\n"
	"`erase 0 4096' erases 512 MiB, `erase 0 32768' erases 32 KiB.\n"
	"  --help     print this help and exit\n"
	"  --version  print the program's name and version and exit\n";

[[noreturn]] void usage()
{
	exit_with_usage_text(USAGE_TEXT, 1);
}

// The device path: an operand that begins with '/' as it is, any other
// under /dev/. A name that does not fit is refused rather than cut short,
// as the shortened path could name another device.
void device_path(const char *operand, char (&path)[PATH_MAX])
{
	int n = operand[0] == '/' ? snprintf(path, sizeof path, "%s", operand)
				  : snprintf(path, sizeof path, "/dev/%s", operand);
	if (n < 0 || static_cast<size_t>(n) >= sizeof path)
		errc(1, ENAMETOOLONG, "unable to open device -- %s%s", operand[0] == '/' ? "" : "/dev/", operand);
}

} // namespace

int main(int argc, char *argv[])
{
	// A closed standard descriptor would otherwise be taken by the device.
	ensure_std_descriptors();
	setprogname(argv[0]);
	if (argc < 2)
		usage();
	// As the whole first argument only: any other operand names a device.
	answer_help_or_version(argv[1], USAGE_TEXT, OPTIONS_TEXT, 1);

	char path[PATH_MAX];
	device_path(argv[1], path);
	// Opened before the rest of the command line is looked at, so that a
	// missing device is reported even when the rest is wrong. O_EXCL claims
	// a block device for this process alone: one that is mounted or held by
	// another is refused as busy (elsewhere Linux ignores it). What the open
	// descriptor is decides the request; a device that cannot be told is
	// one that could not be opened.
	int fd = open(path, O_RDWR | O_EXCL);
	struct stat status;
	if (fd < 0 || fstat(fd, &status) != 0)
		err(1, "unable to open device -- %s", path);

	erase_range range;
	switch (check_operands(argc, argv, &range)) {
	case operand_result::ok:
		break;
	case operand_result::usage:
		usage();
	case operand_result::bad_offset:
		errx(1, "invalid offset -- %s", argv[3]);
	case operand_result::bad_size:
		errx(1, "invalid size -- %s", argv[4]);
	}

	if (erase_request(fd, erase_device_of(status.st_mode, status.st_rdev), range) < 0)
		err(1, "ioctl(%s, %jx, %zx)", path, static_cast<uintmax_t>(range.offset), static_cast<size_t>(range.size));
	close(fd);
	return 0;
}
