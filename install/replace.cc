// The safe route and the backup: a temporary file beside the target, renamed
// over it once complete, and the old target kept under its backup name.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "install.h"
#include "mktemp.h"

namespace {

constexpr char TEMPLATE[] = "INS@XXXX";

} // namespace

int create_temporary(const char *target, path_buffer &temp)
{
	constexpr size_t last = sizeof temp - 1;

	// The temporary lies in the target's directory, so that the final
	// rename stays on one file system. A template that does not fit whole
	// is cut short and keeps fewer random characters.
	strncpy(temp, target, sizeof temp);
	temp[last] = '\0';
	char *slash = strrchr(temp, '/');
	char *name = slash != nullptr ? slash + 1 : temp;
	strncpy(name, TEMPLATE, last - static_cast<size_t>(name - temp));
	temp[last] = '\0';

	int fd = mkstemp_short(temp);
	if (fd < 0)
		err(EX_OSERR, "%s", temp);
	return fd;
}

void backup_target(const char *target, const char *temp)
{
	path_buffer backup;
	int n = snprintf(backup, sizeof backup, "%s%s", target, install_settings.backup_suffix);
	if (n < 0 || static_cast<size_t>(n) >= sizeof backup) {
		if (temp != nullptr)
			remove_keeping_errno(temp);
		errx(EX_OSERR, "%s: backup filename too long", target);
	}

	if (install_settings.verbose)
		printf("install: %s -> %s\n", target, backup);

	if (rename(target, backup) < 0) {
		if (temp != nullptr)
			remove_keeping_errno(temp);
		err(EX_OSERR, "rename: %s to %s", target, backup);
	}
}

int replace_target(const char *source, const char *target, unsigned long old_flags, const char *temp, int working_fd)
{
	// An immutable or append-only old target could be neither moved to its
	// backup name nor replaced; whether clearing worked shows in the renames.
	if ((old_flags & NO_CHANGE_FLAGS) != 0)
		(void)chflags(target, old_flags & ~NO_CHANGE_FLAGS);

	if (install_settings.make_backup)
		backup_target(target, temp);

	if (install_settings.verbose)
		printf("install: %s -> %s\n", source, target);

	if (rename(temp, target) < 0) {
		remove_keeping_errno(temp);
		err(EX_OSERR, "rename: %s to %s", temp, target);
	}

	close(working_fd);
	int fd = open(target, O_RDONLY);
	if (fd < 0)
		err(EX_OSERR, "%s", target);
	return fd;
}
