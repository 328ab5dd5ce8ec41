// What the supervisor holds: taken before detaching, given up at its end.
#include <cerrno>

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
	int error = errno;
	give_up(s, h);
	if (error == EEXIST)
		errx(3, "process already running, pid: %d", static_cast<int>(holder));
	errc(2, error, "pidfile ``%s''", path);
}

} // namespace

void take_held(const settings &s, held &h)
{
	if (s.pidfile_path != nullptr)
		h.pidfile = take_pidfile(s, h, s.pidfile_path);
	if (s.supervisor_pidfile_path != nullptr)
		h.supervisor_pidfile = take_pidfile(s, h, s.supervisor_pidfile_path);
	if (s.log_path != nullptr && open_log(s.log_path, h.output) == -1) {
		int error = errno;
		give_up(s, h);
		errc(2, error, "%s", s.log_path);
	}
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
