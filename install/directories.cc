// Directory mode: each operand created with its missing parents, then given
// the requested owner, group and mode.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "install.h"

namespace {

// Makes sure that the prefix path names a directory, creating it when it
// is missing.
void make_prefix(const char *path, struct stat *sb)
{
	if (stat(path, sb) == 0) {
		if (!S_ISDIR(sb->st_mode))
			errx(EX_OSERR, "%s exists but is not a directory", path);
		return;
	}
	if (errno != ENOENT)
		err(EX_OSERR, "mkdir %s", path);

	if (mkdir(path, 0755) < 0) {
		// Another process (a parallel build) may have made it between
		// the query and the mkdir: that is as good as finding it.
		int saved = errno;
		if (saved == EEXIST && stat(path, sb) == 0 && S_ISDIR(sb->st_mode))
			return;
		errc(EX_OSERR, saved, "mkdir %s", path);
	}
	if (install_settings.verbose)
		printf("install: mkdir %s\n", path);
}

} // namespace

void make_directories(char **operands)
{
	struct stat sb;

	for (; *operands != nullptr; ++operands) {
		char *path = *operands;

		// Each prefix ends at a '/' (never the leading one) or at the end;
		// it is cut off in place for the one step and put back after it.
		for (char *p = path;; ++p) {
			if (*p != '\0' && (*p != '/' || p == path))
				continue;
			char saved = *p;
			*p = '\0';
			make_prefix(path, &sb);
			*p = saved;
			if (saved == '\0')
				break;
		}

		const settings &s = install_settings;
		if ((s.uid != ID_NOT_GIVEN || s.gid != ID_NOT_GIVEN) && chown(path, s.uid, s.gid) < 0)
			warn("chown %u:%u %s", s.uid, s.gid, path);
		if (chmod(path, s.mode) < 0)
			warn("chmod %o %s", static_cast<unsigned>(s.mode), path);
	}
	exit(EX_OK);
}
