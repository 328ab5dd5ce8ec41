#!/usr/bin/env bats
# The command line: usage errors, and operands passed on untouched.

load daemon_helpers

setup() { daemon_setup; }
teardown() { daemon_teardown; }

USAGE='usage: daemon [-cfr] [-p pidfile] [-u user] command arguments ...'

@test "usage errors: the usage text in one write, status 1, no pidfile" {
	# arguments | what the option parser says before the usage text
	local rows=(
		"|"
		"-c -f -r|"
		"-p pf|"
		"-p|option requires an argument -- 'p'"
		"-u|option requires an argument -- 'u'"
		"-x sleep 1|invalid option -- 'x'"
		"-cfq true|invalid option -- 'q'"
		"-r -p pf -u nobody|"
	)
	local row args complaint
	for row in "${rows[@]}"; do
		args=${row%%|*}
		complaint=${row#*|}
		run traced -f -qq -s 200 -e trace=write -o "$TMP/trace" "$DAEMON" $args
		[ "$status" -eq 1 ] || { echo "status $status for '$args'"; return 1; }
		if [ -n "$complaint" ]; then
			[ "${lines[0]}" = "daemon: $complaint" ] || { echo "'$args': ${lines[0]}"; return 1; }
			[ "${lines[1]}" = "$USAGE" ]
			[ "${#lines[@]}" -eq 2 ]
		else
			[ "$output" = "$USAGE" ] || { echo "'$args': $output"; return 1; }
		fi
		# The usage text is one write of 66 bytes to standard error.
		grep -q "^[0-9]* *write(2, \"usage: daemon .*\\\\n\", 66) = 66$" "$TMP/trace" ||
			{ cat "$TMP/trace"; return 1; }
		[ ! -e pf ]
	done
}

@test "options end at the command word; its arguments reach it untouched" {
	# The command prints its arguments one a line; the rows are argument
	# vectors of daemon and what the command must receive.
	local rows=(
		"-f -- -p x -u|-f -- -p x -u"
		"-r -p pf -x --|-r -p pf -x --"
		"-c|-c"
		"--|--"
		"a  b|a  b"
	)
	local row daemon_args expected i
	i=0
	for row in "${rows[@]}"; do
		i=$((i + 1))
		IFS='|' read -r daemon_args expected <<<"$row"
		# Split on single blanks only, so "a  b" keeps an empty argument.
		local -a argv=()
		IFS=$'\x1f' read -r -a argv <<<"${daemon_args// /$'\x1f'}"
		run start_daemon sh -c 'printf "%s\n" "$@" > "$0.tmp" && mv "$0.tmp" "$0"' "$TMP/args$i" "${argv[@]}"
		[ "$status" -eq 0 ]
		wait_for 5 test -e "$TMP/args$i"
		local got
		got=$(tr '\n' '\037' <"$TMP/args$i")
		[ "$got" = "${expected// /$'\x1f'}"$'\x1f' ] || { echo "row '$row': got '$got'"; return 1; }
	done

	# Options before the command word still count: -p takes pf, and two -p
	# options open only the second path.
	run start_daemon -p first -p second "$PROBE" run "$TMP/pid" -p third
	[ "$status" -eq 0 ]
	pid=$(command_pid "$TMP/pid")
	supervisor_of "$pid" >/dev/null
	[ "$(cat second)" = "$pid" ]
	[ ! -e first ]
	[ ! -e third ]
	[ "$(cmdline_of "$pid")" = "$PROBE run $TMP/pid -p third" ]
}
