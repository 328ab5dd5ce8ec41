#!/usr/bin/env bats
# A supervised service: the supervisor's own pidfile (-P), its title (-t),
# and a service with a log that is rotated, restarted and stopped.

load daemon_helpers

setup() { daemon_setup; }
teardown() { daemon_teardown; }

@test "a service: both streams logged, a rotation loses nothing, restarted after -R, stopped through -P" {
	# Each start writes two lines, one a stream, then runs until signalled.
	run start_daemon -r -P sup.pid -p cmd.pid -o log -R 2 \
		sh -c 'echo "out $$"; echo "err $$" >&2; exec "$0" run "$1"' "$PROBE" "$TMP/pid"
	[ "$status" -eq 0 ]
	[ ! -s "$TMP/out" ] && [ ! -s "$TMP/err" ]
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	[ "$(cat sup.pid)" = "$sup" ]
	[ "$(cat cmd.pid)" = "$pid" ]
	[ "$(stat -c %a sup.pid)" = 600 ]
	[ "$(stat -c %a log)" = 600 ]
	wait_for 5 has_lines log 2
	[ "$(cat log)" = "$(printf 'out %s\nerr %s' "$pid" "$pid")" ]

	# Rotation: the old file keeps what was written, the next start goes to
	# the new one. The command does not get the SIGHUP.
	mv log log.1
	kill -HUP "$sup"
	local killed_at gap
	sleep 0.2
	alive "$pid"
	killed_at=$(now)
	kill -KILL "$pid"
	wait_for 5 holds_other "$TMP/pid" "$pid"
	gap=$(ms_between "$killed_at" "$(now)")
	[ "$gap" -ge 1950 ] && [ "$gap" -le 2600 ] || { echo "restarted after $gap ms"; return 1; }
	new=$(command_pid "$TMP/pid")
	wait_for 5 has_lines log 2
	[ "$(cat log.1)" = "$(printf 'out %s\nerr %s' "$pid" "$pid")" ]
	[ "$(cat log)" = "$(printf 'out %s\nerr %s' "$new" "$new")" ]
	[ "$(cat cmd.pid)" = "$new" ]

	# Stopped through the supervisor's pidfile: both files go, nothing runs.
	kill -TERM "$(cat sup.pid)"
	wait_for 5 gone "$sup"
	wait_for 5 gone "$new"
	[ ! -e sup.pid ] && [ ! -e cmd.pid ]
	[ -z "$(children_of "$sup")" ]
	[ ! -s "$TMP/err" ]
}

@test "-P alone: the supervisor's id, a held one refused, removed at the end; -t: the whole title" {
	run start_daemon -P sup.pid -t "web service" "$PROBE" run "$TMP/pid"
	[ "$status" -eq 0 ]
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	[ "$(cat sup.pid)" = "$sup" ]
	[ "$(cmdline_of "$sup")" = "web service" ]

	run start_daemon -P sup.pid "$PROBE" run "$TMP/second"
	[ "$status" -eq 3 ]
	[ "$(cat "$TMP/err")" = "daemon: process already running, pid: $sup" ]
	# -p names a free file but -P is held: the -p file is not left behind.
	run start_daemon -p cmd.pid -P sup.pid "$PROBE" run "$TMP/second"
	[ "$status" -eq 3 ]
	[ ! -e cmd.pid ]
	[ ! -e "$TMP/second" ]

	kill "$pid"
	wait_for 5 gone "$sup"
	[ ! -e sup.pid ]
}

@test "two of -p, -P and -o naming one file is a usage error; -P that cannot be opened is status 2" {
	: >existing
	ln existing hardlink
	# one option | the other, as the message names them
	local rows=(
		"-p pf|-P pf"
		"-p pf|-P ./pf"
		"-p pf|-P $TMP/pf"
		"-p existing|-P hardlink"
		"-p pf|-o pf"
		"-P pf|-o ./pf"
		"-P existing|-o hardlink"
	)
	local row first second
	for row in "${rows[@]}"; do
		IFS='|' read -r first second <<<"$row"
		run start_daemon $first $second "$PROBE" run "$TMP/pid"
		[ "$status" -eq 1 ] || { echo "'$row': status $status"; return 1; }
		[ "$(cat "$TMP/err")" = "daemon: $first and $second name the same file
usage: daemon [-cfr] [-p pidfile] [-u user] command arguments ..." ] || { cat "$TMP/err"; return 1; }
	done
	[ ! -e pf ] && [ ! -s existing ] && [ "$(stat -c %h existing)" = 2 ]
	run start_daemon -P nodir/sup.pid "$PROBE" run "$TMP/pid"
	[ "$status" -eq 2 ]
	[ "$(cat "$TMP/err")" = "daemon: pidfile \`\`nodir/sup.pid'': No such file or directory" ]
	[ ! -e "$TMP/pid" ]
}
