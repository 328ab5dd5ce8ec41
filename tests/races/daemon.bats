#!/usr/bin/env bats
# daemon under a race that users meet: many starts of one supervised
# service at once, as from a start-up script run twice or a crowd of cron
# jobs.

load ../daemon/daemon_helpers

setup() { daemon_setup; }
teardown() { daemon_teardown; }

@test "50 concurrent daemon -r -p starts on one pidfile: exactly one winner, which stops cleanly" {
	local i pids=()
	for i in $(seq 50); do
		(
			close_extra_fds
			exec "$DAEMON" -r -p pf "$PROBE" run "$TMP/ran.$i"
		) </dev/null >/dev/null 2>"$TMP/err.$i" &
		pids+=($!)
	done
	local winners=() st
	for i in $(seq 50); do
		st=0
		wait "${pids[$((i - 1))]}" || st=$?
		case $st in
		0) winners+=("$i") ;;
		3) ;;
		*) echo "start $i: status $st: $(cat "$TMP/err.$i")"; return 1 ;;
		esac
	done
	[ "${#winners[@]}" -eq 1 ] || { echo "winners: ${winners[*]}"; return 1; }
	local winner=${winners[0]}
	pid=$(command_pid "$TMP/ran.$winner")
	sup=$(supervisor_of "$pid")
	[ "$(cat pf)" = "$pid" ]
	for i in $(seq 50); do
		[ "$i" = "$winner" ] && continue
		[ ! -e "$TMP/ran.$i" ] || { echo "start $i ran its command"; return 1; }
		[ "$(cat "$TMP/err.$i")" = "daemon: process already running, pid: $pid" ] ||
			{ echo "start $i: $(cat "$TMP/err.$i")"; return 1; }
	done
	# Exactly one supervisor and one command came of it.
	[ "$(children_of "$sup" | wc -l)" -eq 1 ]

	kill -TERM "$sup"
	wait_for 5 gone "$sup"
	wait_for 5 gone "$pid"
	[ ! -e pf ]
}
