// The records that install appends to the log of -L: one for each file,
// link and directory installed or kept. Each ends the process with status
// 71 when its record cannot be appended.
#pragma once

#include "install.h"

struct job;

/// The file that the job installed or kept, with its digest when asked. A
/// failure goes through the job's failure path, which removes what it made.
void log_file(job &j);

/// A symbolic link at target (made in the directory held on dir) holding
/// contents; link is its status. made: the job that made it, whose failure
/// path a failure takes.
void log_symbolic_link(const install_settings &s, const char *target, int dir, const char *contents,
		       const file_status &link, job *made);

/// A hard link at target to source (whose status is from): the words of
/// the source's last record in the log, else the source's own attributes.
/// dir holds the target; made as for log_symbolic_link.
void log_hard_link(const install_settings &s, const char *source, int from_fd, const file_status &from,
		   const char *target, int dir, job *made);

/// A directory of -d: an operand (its mode and owner those asked for) or a
/// parent made on the way (its own). Parents outside -D's directory are
/// not logged. fd is the directory, open.
void log_directory(const install_settings &s, const char *path, int fd, const file_status &sb, bool operand);

/// Adds the whole contents of the open file fd, read from its start, to
/// digest. false with errno on a read error.
bool digest_file(digest_state *digest, int fd);
