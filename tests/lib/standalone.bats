#!/usr/bin/env bats
# A bats file run on its own after a build, as `bats FILE`, without the
# environment that ctest gives it: the helpers take the programs of the
# build directory (BUILD_DIR), and a build that is not there ends the file at
# once with one line naming the missing path.

load common

SOURCE=$BATS_TEST_DIRNAME/../..

setup() {
	common_setup
}

teardown() {
	common_teardown
}

# Runs bats on the test file $1 with nothing of ctest's environment but
# BUILD_DIR=$2, and a PATH without the folders of the bats running this file,
# in the working directory $3 (by default this test's own).
bats_alone() {
	run env -C "${3:-$TMP}" -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
		HOME="$TMP" BUILD_DIR="$2" bats "$1"
}

@test "bats FILE runs the tests against the build that BUILD_DIR names, as a path or relative to where bats runs" {
	local build dir
	build=$(cd "$TEST_BUILD_DIR/.." && pwd)
	for dir in "$build" "${build##*/}"; do
		bats_alone "$SOURCE/tests/eraseblk/command_line.bats" "$dir" "${build%/*}"
		[ "$status" -eq 0 ] || { echo "BUILD_DIR=$dir: $output"; return 1; }
		[[ ${lines[0]} == 1..* ]]
		! grep -q '^not ok' <<<"$output"
	done
}

@test "a missing build ends the file at once with one line naming the path" {
	bats_alone "$SOURCE/tests/eraseblk/command_line.bats" "$TMP/nowhere"
	[ "$status" -ne 0 ]
	[ "$(grep -c '^not ok' <<<"$output")" -eq 1 ]
	grep -qx "# TEST_BUILD_DIR: $TMP/nowhere/tests: no such file; build first (cmake --build --preset default) or name the build directory in BUILD_DIR" <<<"$output"
}
