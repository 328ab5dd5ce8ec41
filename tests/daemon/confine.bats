#!/usr/bin/env bats
# The bound on the processes of a daemon test (see tests/lib/confine.bash):
# a command that forks without end stops at the bound, and teardown leaves
# nothing of it behind.

load daemon_helpers

setup() { daemon_setup; }
teardown() { daemon_teardown; }

@test "a command forking without end stops at the test's bound; release kills it all and removes the cgroup" {
	[ -n "$TEST_CGROUP" ] || skip "needs root and a pids controller"
	local cg=$TEST_CGROUP
	# Bounded all the same, and in the test's directory, where teardown finds
	# whatever a failed bound let through.
	run start_daemon -c -P sup sh -c 'i=0; while [ $i -lt 2000 ]; do sleep 60 & i=$((i + 1)); done; wait'
	[ "$status" -eq 0 ]
	wait_for 20 grep -q '^max [1-9]' "$cg/pids.events"
	[ "$(cat "$cg/pids.current")" -le "$TEST_PIDS_MAX" ]
	local members
	members=$(wc -l <"$cg/cgroup.procs")
	((members > TEST_PIDS_MAX / 2))
	release_test
	[ ! -e "$cg" ]
	[ -z "$(strays)" ]
}
