// erasedev: a simulated block-erasable storage device for the tests of
// eraseblk. A FUSE file system whose one file, "dev", holds the device's
// bytes in memory and serves ERASE_REQUEST: the range is set to 0xFF bytes.
// A range that starts below 0 or ends past the device is refused with
// EINVAL; every other request with ENOTTY. Each request is appended to the
// log file as one line: "0x<command> <offset> <size> <result>", offset and
// size in decimal ("-" for a request other than ERASE_REQUEST), result "ok"
// or the error name.
//
// usage: erasedev --log=FILE [--size=BYTES] MOUNTPOINT [FUSE options]
// It stays in the foreground and serves one request at a time.
#define FUSE_USE_VERSION 35

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include "erase_request.h"

namespace {

constexpr const char *DEVICE_PATH = "/dev";
constexpr uint64_t DEFAULT_SIZE = 4 * 1024 * 1024;
constexpr uint64_t MAX_SIZE = 1024 * 1024 * 1024;

unsigned char *device;
uint64_t device_size = DEFAULT_SIZE;
int log_fd = -1;

void log_request(unsigned int cmd, const erase_range *range, const char *result)
{
	char line[128];
	int n = range != nullptr
		? snprintf(line, sizeof line, "0x%08x %" PRId64 " %" PRIu64 " %s\n", cmd, range->offset,
			range->size, result)
		: snprintf(line, sizeof line, "0x%08x - - %s\n", cmd, result);
	if (write(log_fd, line, static_cast<size_t>(n)) != n)
		perror("erasedev: log");
}

int dev_getattr(const char *path, struct stat *st, fuse_file_info *)
{
	memset(st, 0, sizeof *st);
	if (strcmp(path, "/") == 0) {
		st->st_mode = S_IFDIR | 0755;
		st->st_nlink = 2;
	} else if (strcmp(path, DEVICE_PATH) == 0) {
		st->st_mode = S_IFREG | 0600;
		st->st_nlink = 1;
		st->st_size = static_cast<off_t>(device_size);
	} else {
		return -ENOENT;
	}
	st->st_uid = getuid();
	st->st_gid = getgid();
	return 0;
}

int dev_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
	if (strcmp(path, "/") != 0)
		return -ENOTDIR;
	fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
	fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
	fill(buf, DEVICE_PATH + 1, nullptr, 0, fuse_fill_dir_flags{});
	return 0;
}

int dev_open(const char *path, fuse_file_info *fi)
{
	if (strcmp(path, DEVICE_PATH) != 0)
		return -ENOENT;
	// No page cache: an erase changes the bytes behind the kernel's back.
	fi->direct_io = 1;
	return 0;
}

// The device has a fixed size; only a truncation to that size succeeds.
int dev_truncate(const char *path, off_t size, fuse_file_info *)
{
	if (strcmp(path, DEVICE_PATH) != 0)
		return -ENOENT;
	return static_cast<uint64_t>(size) == device_size ? 0 : -EINVAL;
}

int dev_read(const char *, char *buf, size_t count, off_t offset, fuse_file_info *)
{
	if (offset < 0)
		return -EINVAL;
	if (static_cast<uint64_t>(offset) >= device_size)
		return 0;
	size_t n = count < device_size - offset ? count : device_size - offset;
	memcpy(buf, device + offset, n);
	return static_cast<int>(n);
}

int dev_write(const char *, const char *buf, size_t count, off_t offset, fuse_file_info *)
{
	if (offset < 0)
		return -EINVAL;
	if (static_cast<uint64_t>(offset) >= device_size)
		return -ENOSPC;
	size_t n = count < device_size - offset ? count : device_size - offset;
	memcpy(device + offset, buf, n);
	return static_cast<int>(n);
}

int dev_ioctl(const char *, unsigned int cmd, void *, fuse_file_info *, unsigned int flags, void *data)
{
	if (cmd != ERASE_REQUEST || (flags & FUSE_IOCTL_DIR) != 0) {
		log_request(cmd, nullptr, "ENOTTY");
		return -ENOTTY;
	}
	erase_range range;
	memcpy(&range, data, sizeof range);
	if (range.offset < 0 || static_cast<uint64_t>(range.offset) > device_size ||
		range.size > device_size - static_cast<uint64_t>(range.offset)) {
		log_request(cmd, &range, "EINVAL");
		return -EINVAL;
	}
	memset(device + range.offset, 0xff, range.size);
	log_request(cmd, &range, "ok");
	return 0;
}

struct options {
	const char *log;
	const char *size;
};

const fuse_opt option_spec[] = {
	{"--log=%s", offsetof(options, log), 1},
	{"--size=%s", offsetof(options, size), 1},
	FUSE_OPT_END,
};

} // namespace

int main(int argc, char *argv[])
{
	fuse_args args = FUSE_ARGS_INIT(argc, argv);
	options opts{};
	if (fuse_opt_parse(&args, &opts, option_spec, nullptr) != 0)
		return 1;
	if (opts.log == nullptr) {
		fprintf(stderr, "usage: erasedev --log=FILE [--size=BYTES] MOUNTPOINT [FUSE options]\n");
		return 1;
	}
	if (opts.size != nullptr) {
		char *end;
		errno = 0;
		unsigned long long n = strtoull(opts.size, &end, 0);
		if (errno != 0 || end == opts.size || *end != '\0' || n == 0 || n > MAX_SIZE) {
			fprintf(stderr, "erasedev: bad size: %s\n", opts.size);
			return 1;
		}
		device_size = n;
	}
	log_fd = open(opts.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (log_fd < 0) {
		perror(opts.log);
		return 1;
	}
	device = static_cast<unsigned char *>(calloc(device_size, 1));
	if (device == nullptr) {
		perror("erasedev");
		return 1;
	}
	// Foreground and single-threaded: the handlers share the device unlocked.
	fuse_opt_add_arg(&args, "-f");
	fuse_opt_add_arg(&args, "-s");

	fuse_operations ops{};
	ops.getattr = dev_getattr;
	ops.readdir = dev_readdir;
	ops.open = dev_open;
	ops.truncate = dev_truncate;
	ops.read = dev_read;
	ops.write = dev_write;
	ops.ioctl = dev_ioctl;
	int status = fuse_main(args.argc, args.argv, &ops, nullptr);
	fuse_opt_free_args(&args);
	free(device);
	return status;
}
