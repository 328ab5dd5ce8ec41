// install: the stage's paths. -D's directory, the working directory that
// relative paths are taken from, and whether what is made or logged lies
// inside -D's directory, as the text has it and as the kernel reaches it;
// the one refusal of what does not.
#pragma once

#include <climits>
#include <cstdint>
#include <string_view>

#include "staging.h"

struct install_settings;
struct job;
struct run_held;
struct target_dir;

/// The absolute path that the kernel reaches by the directory path, into
/// out: its existing part as the kernel resolves it (links followed), the
/// missing rest appended as text. false when it cannot be told (proc, the
/// kernel's /proc held for the run, is -1).
bool resolved_directory(int proc, const char *path, char (&out)[PATH_MAX]);

/// The absolute path of the directory held open on fd, into out, read
/// through proc, the kernel's /proc (never /proc by name, where another
/// user's links would give any text). false when it cannot be told (proc
/// is -1).
bool resolved_held_directory(int proc, int fd, char (&out)[PATH_MAX]);

/// Takes the working directory and -D's directory (made absolute and
/// normal, and resolved once for the run into held) where the run works paths out as
/// text, and checks the operands' text against them: a ".." that follows a
/// symbolic link, and under -D a path outside it, are refused (status 64)
/// before anything is touched.
void prepare_stage_paths(install_settings &s, run_held &held);

/// Checks, before anything is touched, what the log and -D need of every
/// entry that the operands make (into_directory: the directory form): an
/// absolute path that fits (else status 71, "PATH: File name too long"),
/// and under -D a directory that, as the kernel resolves it, lies inside
/// -D's (else status 64). dir is the targets' directory held open: it is
/// what is checked, and where the paths are worked out as text (-D, -L,
/// -l r, a, m) it must be the directory that a ".." in the operand names
/// lexically (else status 64). Ends the process on a failure.
void check_entries(const install_settings &s, const run_held &held, bool into_directory, const target_dir &dir);

/// Where a directory lies, as the kernel reaches it, against -D's
/// directory as resolved for the run (the root without -D).
enum class stage_place : uint8_t { inside, outside, unknown };

/// The place of the directory held open on fd (fd -1: of the directory
/// that path names, resolved as the kernel would): its resolved path into
/// at, and when inside the part of it below -D's directory into rest.
/// unknown where /proc cannot tell: the text was checked.
stage_place place_in_stage(const staging &st, const run_held &held, int fd, const char *path, char (&at)[PATH_MAX],
			   std::string_view *rest);

/// Under -D: the entry name in the directory open on at (AT_FDCWD: the
/// working directory), as the kernel reaches it now, must lie inside -D's
/// directory (or be it); a directory to be made (name not "") may also be
/// a missing parent on the way to it; name "" stands for at itself.
/// Refused with status 64, operand named. Nothing is checked without -D or
/// where /proc cannot tell.
void check_made_inside_stage(const staging &st, const run_held &held, int at, const char *name,
			     const char *operand);

/// The one refusal of a path outside -D's directory: status 64 when
/// nothing has been made yet, 71 for what is found once a file was made;
/// removed, when not null, names what was removed over it. The caller
/// removes what it made first.
[[noreturn]] void refuse_outside_stage(const staging &st, const char *path, int status, const char *removed = nullptr);

/// The path of an entry as the log has it: absolute and normal into buf,
/// the part inside -D's directory into rest (pointing into buf); false
/// when its text lies outside (it is not logged). held, when not -1, is
/// what the entry was made through: its directory (in_dir), or the
/// directory itself. Where the text no longer leads there (another user
/// swapped a directory on the way since), the path is the one that the
/// kernel reaches it by, and one outside -D's directory is refused (status
/// 71). A failure takes the failure path of made (the job of the entry,
/// when not null), which removes the entry.
bool entry_in_stage(const staging &st, const run_held &run, const char *path, int held, bool in_dir,
		    char (&buf)[PATH_MAX], std::string_view *rest, job *made = nullptr);
