#!/usr/bin/env bats
# each_row, which runs the tests' tables: every row's fields reach the check,
# and the first row that fails fails the test, named with the command that
# failed it.

bats_require_minimum_version 1.5.0

load common

setup() {
	common_setup
}

teardown() {
	common_teardown
}

# Runs bats on a test that gives each_row the rows $1 (lines split at ';'):
# its check writes the number of its arguments and each one to ./calls, then
# fails where the first is "bad"; a command substitution that fails inside
# it must still give what it printed.
table() {
	# Not a test of this file: bats takes every line that begins so for one.
	local at=@
	cat >t.bats <<-EOF
		load "$BATS_TEST_DIRNAME/common"
		${at}test table {
			check() {
				printf '%s|' "\$#" "\$@" >>"$TMP/calls"
				echo >>"$TMP/calls"
				[ "\$(false; echo printed)" = printed ]
				[ "\$1" != bad ]
			}
			each_row check <<<"${1//;/$'\n'}"
		}
	EOF
	: >calls
	# Nothing of this bats run's environment but the programs under test.
	run env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$TMP" \
		TEST_BUILD_DIR="$TEST_BUILD_DIR" INSTALL="$INSTALL" DAEMON="$DAEMON" ERASEBLK="$ERASEBLK" bats t.bats
}

@test "each row's fields are the check's arguments, an empty one too; blank rows are passed over" {
	table 'a|b;;x||z;|lead; sp ace |'
	[ "$status" -eq 0 ] || { echo "$output"; return 1; }
	[ "$(cat calls)" = "$(printf '%s\n' '2|a|b|' '3|x||z|' '2||lead|' '1| sp ace |')" ]
}

@test "the first row that fails fails the test, named with the command that failed it; no row after it runs" {
	table 'a;bad|1;never'
	[ "$status" -ne 0 ]
	[ "$(cat calls)" = "$(printf '%s\n' '1|a|' '2|bad|1|')" ]
	grep -qx '# row: bad|1' <<<"$output"
	grep -qxF '# failed: [ "$1" != bad ]' <<<"$output" || { echo "$output"; return 1; }
	refute grep -q never <<<"$output"
}
