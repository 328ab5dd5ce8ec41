// The settings record and the helpers of the command line.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "install.h"

constinit settings install_settings;

namespace {

constexpr std::string_view USAGE =
	"usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
	"               [-o owner] file1 file2\n"
	"       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]\n"
	"               [-o owner] file1 ... fileN directory\n"
	"       install -d [-v] [-g group] [-m mode] [-o owner] directory ...\n";

static_assert(USAGE.size() == 301);

} // namespace

void remove_keeping_errno(const char *path)
{
	int saved = errno;
	(void)unlink(path);
	errno = saved;
}

void exit_with_usage()
{
	(void)!write(STDERR_FILENO, USAGE.data(), USAGE.size());
	exit(EX_USAGE);
}

std::string_view usage_text()
{
	return USAGE;
}

uint32_t parse_id(const char *text, const char *kind)
{
	char *end;

	errno = 0;
	unsigned long id = strtoul(text, &end, 10);
	if (errno != 0)
		err(EX_NOUSER, "%s", text);
	// An empty operand converts to 0 without complaint; it must not
	// become the superuser's id.
	if (*end != '\0' || end == text)
		errx(EX_NOUSER, "unknown %s %s", kind, text);
	// Larger values would wrap around to another id (4294967296 to 0).
	if (id > UINT32_MAX)
		errc(EX_NOUSER, ERANGE, "%s", text);
	return static_cast<uint32_t>(id);
}
