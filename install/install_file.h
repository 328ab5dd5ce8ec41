// install: one source installed at its target, a copy or a link.
#pragma once

#include <cstdint>

struct install_settings;
struct run_held;
struct target_dir;
struct target_status;

/// What install_file does with an existing target that is of a type it may
/// not replace: the two-operand form refuses it (status 71), the directory
/// form warns and goes on with the next operand.
enum class unusable_target : uint8_t { refuse, skip };

/// The per-call flags of install_file.
struct call_flags {
	bool into_directory = false; ///< the target is a directory: install under the source's last component
	bool last_call = false;      ///< the process exits right after: its descriptors are left to the exit
	unusable_target unusable = unusable_target::refuse;
};

/// Installs source at target (inside it with into_directory): a copy, or a
/// link of the kind that -l asked for. known is the target's status when
/// the caller took it already (not in the directory form), so that it is
/// not taken again. dir holds the target (the directory itself in the
/// directory form); every stage reaches the target through it. held is
/// the run's. Returns when done, or after warning about a target of a type
/// it may not replace (unusable_target::skip); ends the process on any
/// other failure.
void install_file(const install_settings &s, run_held &held, const char *source, const char *target,
		  call_flags flags, const target_dir &dir, const target_status *known = nullptr);
