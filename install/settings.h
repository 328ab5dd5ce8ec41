// install: the settings record, what the command line asked for.
#pragma once

#include <cstdint>

#include "staging.h"

/// The id with all 32 bits set: no owner or group was asked for.
inline constexpr uint32_t ID_NOT_GIVEN = 0xffffffffu;

/// What the command line asked for, with every rule that ties options
/// together already applied. Filled once by parse_command_line, const
/// afterwards and passed on as const install_settings&; it holds no
/// descriptor: what the run opens is in its run_held record.
struct install_settings {
	const char *backup_suffix = ".old"; ///< points into the command line
	/// The backup's name: the target and the suffix; NAME.~N~, N one more
	/// than the highest there; numbered where such a backup exists.
	enum class backup_kind : uint8_t { simple, numbered, existing } backup = backup_kind::simple;
	uint16_t mode = 0755;
	bool make_backup = false;
	bool compare = false;
	bool no_mmap = false; ///< -M: accepted; no file is ever mapped
	bool preserve_times = false;
	/// -S, and also -s with -C: the stripped result is compared with the
	/// old target, which must stay in place until then.
	bool safe_copy = false;
	bool strip = false; ///< -s, unless DONTSTRIP is set
	const char *strip_program = nullptr; ///< --strip-program, else STRIPBIN
	bool verbose = false;
	bool directory_mode = false;
	bool target_directory = false;    ///< -t: the last operand must be a directory
	bool no_target_directory = false; ///< -T without staging: the last operand is the target itself
	bool make_parents = false;        ///< -D without staging: the targets' missing directories are made
	bool set_flags = false;      ///< -f given: the files get exactly file_flags
	unsigned long file_flags = 0; ///< the set parsed from -f
	uint32_t gid = ID_NOT_GIVEN;
	uint32_t uid = ID_NOT_GIVEN;
	int noperands = 0;
	char **operands = nullptr; ///< the operands, at least one
	staging stage;             ///< links and the metadata log
};
