// Runs a fuzz target once over each file named on the command line, and over
// each file inside each directory named: the seed corpus is replayed this
// way where libFuzzer is not at hand (builds with another compiler).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool run_file(const std::string &path)
{
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		perror(path.c_str());
		return false;
	}
	std::vector<uint8_t> data;
	uint8_t buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		data.insert(data.end(), buf, buf + n);
	close(fd);
	if (n < 0) {
		perror(path.c_str());
		return false;
	}
	LLVMFuzzerTestOneInput(data.data(), data.size());
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	int inputs = 0;
	for (int i = 1; i < argc; i++) {
		struct stat sb;
		if (stat(argv[i], &sb) != 0) {
			perror(argv[i]);
			return 1;
		}
		if (!S_ISDIR(sb.st_mode)) {
			if (!run_file(argv[i]))
				return 1;
			inputs++;
			continue;
		}
		DIR *d = opendir(argv[i]);
		if (d == nullptr) {
			perror(argv[i]);
			return 1;
		}
		while (struct dirent *e = readdir(d)) {
			if (e->d_name[0] == '.')
				continue;
			if (!run_file(std::string(argv[i]) + "/" + e->d_name))
				return 1;
			inputs++;
		}
		closedir(d);
	}
	printf("%d inputs run\n", inputs);
	return inputs > 0 ? 0 : 1;
}
