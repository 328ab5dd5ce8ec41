// The failure path of a job: what the job made and still owns is removed,
// then the failure is told and the run ends.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <sysexits.h>
#include <unistd.h>

#include "diagnostics.h"
#include "errno_keeper.h"
#include "job.h"

namespace {

// The temporary name, or the file that the direct route made at the
// target; nothing that the job does not own.
void remove_made(job &j)
{
	errno_keeper keep;
	if (j.temp.held())
		j.temp.remove();
	else if (j.target_made)
		(void)unlink(j.target);
	j.target_made = false;
}

} // namespace

void fail(job &j, int status, const char *fmt, ...)
{
	int code = errno;
	remove_made(j);
	va_list ap;
	va_start(ap, fmt);
	verrc(status, code, fmt, ap);
}

void failx(job &j, int status, const char *fmt, ...)
{
	remove_made(j);
	va_list ap;
	va_start(ap, fmt);
	verrx(status, fmt, ap);
}

void refuse_swapped(job &j, const char *name)
{
	if (j.temp.held())
		j.temp.disown();
	j.target_made = false;
	errc(EX_OSERR, EFTYPE, "%s", name);
}

digest_state *start_digest(job &j)
{
	if (j.s.stage.digest == digest_kind::none)
		return nullptr;
	digest_begin(&j.digest, j.s.stage.digest);
	return &j.digest;
}

void copy_failed(job &j, const copy_report &r)
{
	const char *to = j.written();
	errno = r.error;
	switch (r.failure) {
	case copy_report::READ:
		fail(j, EX_OSERR, "%s", j.source);
	case copy_report::SEEK_SOURCE:
		fail(j, EX_OSERR, "lseek: %s", j.source);
	case copy_report::SHORT_WRITE:
		failx(j, EX_OSERR, "short write to %s: %jd bytes written, %jd bytes asked to write", to,
		      static_cast<intmax_t>(r.written), static_cast<intmax_t>(r.asked));
	case copy_report::NONE:
	case copy_report::WRITE:
		break;
	}
	fail(j, EX_OSERR, "%s", to);
}
