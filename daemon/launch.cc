// The launch step: the process that is to become the command.
#include <pwd.h>
#include <unistd.h>

#include "daemon.h"
#include "diagnostics.h"
#include "login_cap.h"

namespace {

void switch_user(const char *user_name)
{
	struct passwd *pw = getpwnam(user_name);
	if (pw == nullptr)
		errx(1, "unknown user: %s", user_name);
	if (setusercontext(nullptr, pw, pw->pw_uid, LOGIN_SETALL) != 0)
		errx(1, "failed to set user environment");
}

} // namespace

void launch_command(const settings &s, pidfh *pidfile_handle)
{
	// The id written is this process's, the one that exec turns into the
	// command; it is written with the credentials daemon was started with.
	// A pidfile that cannot name the command fails the start.
	if (pidfile_write(pidfile_handle) == -1)
		err(1, "%s", s.pidfile_path);
	if (s.user_name != nullptr)
		switch_user(s.user_name);
	execvp(s.command[0], s.command);
	err(1, "%s", s.command[0]);
}
