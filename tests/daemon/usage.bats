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

@test "the added options' usage errors: a message naming the value, then the usage text, status 1" {
	# arguments (the value of -R in the last row is empty) | the message
	# before the usage text
	local rows=(
		"-s loud true|unknown priority: loud"
		"-s NOTICE true|unknown priority: NOTICE"
		"-l local8 true|unknown facility: local8"
		"-m 0 true|invalid mask: 0"
		"-m 4 true|invalid mask: 4"
		"-m 12 true|invalid mask: 12"
		"-R 0 true|invalid restart delay: 0"
		"-R -3 true|invalid restart delay: -3"
		"-R 1.5 true|invalid restart delay: 1.5"
		"-R 2x true|invalid restart delay: 2x"
		"-P|option requires an argument -- 'P'"
		"-o|option requires an argument -- 'o'"
		"-t|option requires an argument -- 't'"
		"-T|option requires an argument -- 'T'"
		"-R|invalid restart delay: "
		"--stop-timeout=0 true|invalid stop timeout: 0"
		"--stop-timeout=1s true|invalid stop timeout: 1s"
		"--stop-timeout= true|invalid stop timeout: "
		"--restart-max=-1 true|invalid restart maximum: -1"
		"--restart-max=9999999999 true|invalid restart maximum: 9999999999"
		"--restart-limit=0 true|invalid restart limit: 0"
		"--restart-limit=x true|invalid restart limit: x"
		"--stop-timeout|option '--stop-timeout' requires an argument"
		"--restart-limit|option '--restart-limit' requires an argument"
	)
	local row args message
	for row in "${rows[@]}"; do
		IFS='|' read -r args message <<<"$row"
		if [ "$args" = -R ]; then
			run "$DAEMON" -R "" true
		else
			run "$DAEMON" $args
		fi
		[ "$status" -eq 1 ] || { echo "'$args': status $status"; return 1; }
		[ "$output" = "daemon: $message
$USAGE" ] || { echo "'$args': $output"; return 1; }
	done
}

@test "--help and --version only as the whole first argument" {
	run "$DAEMON" --help
	[ "$status" -eq 0 ]
	[ "${lines[0]}" = "$USAGE" ]
	# One line an option, each naming it first.
	local letter
	for letter in c f l m o P p R r S s T t u -stop-timeout=seconds -restart-max=seconds -restart-limit=n \
		-wait '-ready=notify|fd:N' -ready-timeout=seconds -help -version; do
		printf '%s\n' "${lines[@]:1}" | grep -q "^  -$letter " || { echo "no line for -$letter"; return 1; }
	done
	[ "${#lines[@]}" -eq 23 ]
	run "$DAEMON" --version
	[ "$status" -eq 0 ]
	[[ "$output" =~ ^daemon\ [0-9]+\.[0-9]+\.[0-9]+$ ]]
	# Standard output that cannot be written is a failure.
	if [ -w /dev/full ]; then
		for arg in --help --version; do
			run sh -c 'exec "$0" "$1" 2>&1 >/dev/full' "$DAEMON" "$arg"
			[ "$status" -eq 1 ] && [ "$output" = "daemon: standard output: No space left on device" ] ||
				{ echo "$arg: status $status: $output"; return 1; }
		done
	fi
	# Anywhere else, or any other long option, they are what they always were.
	local args
	for args in "--helpx" "--vers" "-f --help" "--usage"; do
		run "$DAEMON" $args true
		[ "$status" -eq 1 ] || { echo "'$args': status $status"; return 1; }
		[ "${lines[1]}" = "$USAGE" ]
	done
	run start_daemon sh -c 'printf "%s\n" "$@" >"$0"' "$TMP/args" --help
	wait_for 5 test -s "$TMP/args"
	[ "$(cat "$TMP/args")" = --help ]
}
