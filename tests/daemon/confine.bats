#!/usr/bin/env bats
# The bound on the processes of a daemon test (see tests/lib/confine.bash):
# a command that forks without end stops at the bound, and teardown leaves
# nothing of it behind.

load daemon_helpers

setup() { daemon_setup; }
teardown() {
	# The one process that a test here moves out of its cgroup.
	[ -n "${OUTSIDER:-}" ] && alive "$OUTSIDER" && kill "$OUTSIDER"
	daemon_teardown
}

# Some process of another session works in $TMP.
has_strays() {
	[ -n "$(strays)" ]
}

# PID's parent is no longer OLD.
reparented() {
	[ "$(stat_field "$1" 4)" != "$2" ]
}

@test "a command forking without end stops at the test's bound; release kills it all and removes the cgroup" {
	[ -n "$TEST_CGROUP" ] || skip "no pids cgroup that this user may write (root's, or one delegated to the user)"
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

@test "confine hands a signal on to its command, keeps the namespace until the command ends, and ends with its status" {
	require_paths CONFINE
	# signal | sent to the process group (as a terminal's ^C is) or to
	# confine alone. The command cleans up a while after the signal, as a
	# bats test's teardown does, and ends with a status of its own.
	local row sig to pid
	for row in "INT group" "TERM group" "TERM confine" "HUP confine" "QUIT confine"; do
		read -r sig to <<<"$row"
		rm -f ready done
		setsid env --default-signal "$CONFINE" sh -c '
			trap "sleep 0.2; echo cleaned >done; exit 7" '"$sig"'
			echo "${TEST_PID_NAMESPACE:-none}" >ready
			while :; do sleep 0.05; done' </dev/null >out 2>&1 &
		pid=$!
		wait_for 5 test -s ready
		[ "$(cat ready)" = 1 ] || skip "no PID namespace here: $(cat out)"
		if [ "$to" = group ]; then
			kill -"$sig" -- -"$pid"
		else
			kill -"$sig" "$pid"
		fi
		local status=0
		wait "$pid" || status=$?
		[ "$status" -eq 7 ] && [ "$(cat done)" = cleaned ] ||
			{ echo "$sig to $to: status $status, $(cat done 2>/dev/null || echo 'no clean-up')"; return 1; }
	done
	# From inside, pid 1 is the namespace's first process, which hands on
	# nothing that a test sends it; outside a namespace, nothing is sent.
	run "$CONFINE" sh -c '[ "$TEST_PID_NAMESPACE" = 1 ] || exit 4
		trap "exit 9" TERM INT; kill -TERM 1; kill -INT 1; sleep 0.2; exit 3'
	[ "$status" -eq 3 ]
}

@test "supervisor_of names no process once the supervisor is gone, not the command's new parent" {
	run start_daemon -p pf "$PROBE" run "$TMP/cmd"
	[ "$status" -eq 0 ]
	local pid sup
	pid=$(command_pid cmd)
	sup=$(supervisor_of "$pid")
	# A crash stand-in: the command is left to whoever adopts orphans here
	# (pid 1, in the test's namespace or on the machine).
	kill -KILL "$sup"
	wait_for 5 gone "$sup"
	wait_for 5 reparented "$pid" "$sup"
	run supervisor_of "$pid"
	[ "$status" -ne 0 ] && [ -z "$output" ] || { echo "supervisor_of gave '$output'"; return 1; }
	refute grep -qvx "$sup" .supervisors
}

@test "teardown leaves alone a process outside the test's cgroup, even one working in the test's directory" {
	[ -n "$TEST_CGROUP" ] || skip "no pids cgroup that this user may write (root's, or one delegated to the user)"
	# Of another session, in $TMP, and moved out of the test's cgroup: one
	# that the test cannot prove its own, as a developer's shell there.
	setsid sleep 30 &
	OUTSIDER=$!
	echo "$OUTSIDER" >"${TEST_CGROUP%/*}/cgroup.procs"
	wait_for 5 has_strays
	daemon_teardown
	alive "$OUTSIDER"
}
