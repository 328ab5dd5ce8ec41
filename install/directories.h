// install: the directories that -d makes, and those of the targets that -D
// without staging makes.
#pragma once

struct install_settings;
struct run_held;
struct target_dir;

/// -D without staging: makes the missing directories of the targets of
/// the file forms (the last operand itself in the directory form), as -d
/// makes the parents of its operands, and holds what it reached in made:
/// the directory form's directory (name null), or the target's directory
/// and the target's name in it. false where it holds nothing (a target
/// without a directory part, "x/.."). Ends the process on a failure.
bool make_target_directories(const install_settings &s, const run_held &held, target_dir &made);

/// Creates every directory along each operand and gives each operand the
/// requested owner, group and mode. Exits 0 after the last, 71 on failure.
[[noreturn]] void make_directories(const install_settings &s, const run_held &held);
