// What the supervisor holds: taken before detaching, given up at its end.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "daemon.h"
#include "diagnostics.h"

namespace {

// Takes the pidfile at path, or ends the process as a refused start, after
// giving up what was taken before.
pidfh *take_pidfile(const settings &s, held &h, const char *path)
{
	pid_t holder = -1;
	pidfh *pfh = pidfile_open(path, 0600, &holder);
	if (pfh != nullptr)
		return pfh;
	if (errno == EEXIST)
		release_and_exit(s, h, 3, 0, "process already running, pid: %d", static_cast<int>(holder));
	release_and_exit(s, h, 2, errno, "pidfile ``%s''", path);
}

} // namespace

void take_held(const settings &s, held &h)
{
	if (s.pidfile_path != nullptr)
		h.pidfile = take_pidfile(s, h, s.pidfile_path);
	if (s.supervisor_pidfile_path != nullptr)
		h.supervisor_pidfile = take_pidfile(s, h, s.supervisor_pidfile_path);
	if (s.log_path != nullptr && open_log(s.log_path, h.output) == -1)
		release_and_exit(s, h, 2, errno, "%s", s.log_path);
	// Told before detaching, so that the caller hears of it also under -f;
	// the supervisor keeps trying.
	if (s.use_syslog && connect_syslog(h.output) == -1)
		warn("%s", SYSLOG_SOCKET);
}

void give_up(const settings &s, held &h)
{
	relay_close(s, h.output);
	readiness_close(h.ready);
	pidfile_remove(h.pidfile);
	h.pidfile = nullptr;
	pidfile_remove(h.supervisor_pidfile);
	h.supervisor_pidfile = nullptr;
}

void release_and_exit(const settings &s, held &h, int status, int error, const char *fmt, ...)
{
	give_up(s, h);
	if (fmt == nullptr && error == 0)
		exit(status);
	va_list ap;
	va_start(ap, fmt);
	if (error != 0)
		verrc(status, error, fmt, ap);
	verrx(status, fmt, ap);
}
