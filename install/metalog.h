// The records that install appends to the log of -L: one for each file,
// link and directory installed or kept. The log's writers take the lock
// file beside it, "LOG.lock", for each record; a record whose room cannot
// be had ends the process with status 71 before a byte of it is written.
#pragma once

#include <csignal>
#include <sys/types.h>

#include "fileflags.h"
#include "mtree.h"
#include "settings.h"
#include "staging.h"

struct job;
struct run_held;

/// A record formatted and waiting for its append. Once prepared, the log's
/// lock is held, the record's room in the log is reserved at its end and
/// the ending signals are held off, until append_log_record writes it.
struct pending_record {
	char line[MTREE_RECORD_MAX];
	size_t size = 0; ///< 0: nothing to log (the path lies outside -D's directory)
	off_t at = 0;    ///< the log's end, where the record goes
	sigset_t signals_before; ///< the signal mask before the ending signals were held off
};

/// -L: opens the log that s names into held, for appending and for reading
/// the records that hard links copy, without following a link; only a
/// regular file is taken, and one that cannot be read is refused; forms the
/// words that every file's record shares (held.log_flags, held.log_digest_keyword). Then takes the lock file
/// beside it (take_log). Called once nothing can be refused any more, so
/// that a refused command line makes no log. Ends the process (status 71)
/// on a failure.
void open_log(const install_settings &s, run_held &held);

/// Once the log is open on run.log_fd: opens the lock file beside it (made,
/// when missing, for the log's owner and group and the log's writers only),
/// and refuses, under the lock, a log from which a record cut short could
/// not be taken back (an append-only log, a file system that refuses the
/// truncation). Ends the process (status 71) on a failure.
void take_log(const staging &st, run_held &run);

/// A log that may be written but not read (open for reading and writing
/// failed with EACCES): a record cut short in it could not be found. Ends
/// the process (status 71) when name is such a log; returns otherwise,
/// errno kept.
void refuse_unreadable_log(const char *name);

/// The record of the entry that the job made or kept, before the entry
/// takes the target's place: under the lock, a cut tail of the log removed
/// and the room checked and reserved. What refuses the record ends the run
/// through the job's failure path (status 71), which removes the file that
/// the job made; a failure before the record's append gives the room back.
void prepare_log_record(job &j, pending_record &r);

/// Appends the record prepared and lets the lock go. A record written short
/// is taken back; the run then ends with status 71, through the failure
/// path of made (the job whose entry it is) when not null, which removes
/// the entry.
void append_log_record(const staging &st, const run_held &run, pending_record &r, job *made);

/// A directory of -d: an operand (its mode and owner those asked for) or a
/// parent made on the way (its own). Parents outside -D's directory are
/// not logged. fd is the directory, open.
void log_directory(const install_settings &s, const run_held &run, const char *path, int fd, const file_status &sb,
		   bool operand);

