#!/usr/bin/env bats
# -r: the restart one second after the end (-R: the seconds given), the
# pidfile and the title that follow each child, SIGTERM during the pause,
# failures that repeat.

load daemon_helpers

setup() { daemon_setup; }
teardown() { daemon_teardown; }

@test "-r without -p: a command that ends at once starts again every second, whatever its status" {
	# Two supervisors side by side, for the exit statuses 0 and 7.
	local code sup
	for code in 0 7; do
		# Each command appends its parent's id: a file rewritten every
		# second could be read in the moment it is empty.
		run start_daemon -r sh -c 'echo $PPID >>"$1.sup"; "$0" stamp "$1"; exit "$2"' \
			"$PROBE" "$TMP/log$code" "$code"
		[ "$status" -eq 0 ]
		wait_for 5 test -s "$TMP/log$code.sup"
		record_supervisor "$(head -n 1 "$TMP/log$code.sup")"
	done
	for code in 0 7; do
		sup=$(head -n 1 "$TMP/log$code.sup")
		wait_for 10 has_lines "$TMP/log$code" 3
		local t1 t2 t3
		{ read -r _ t1; read -r _ t2; read -r _ t3; } <"$TMP/log$code"
		for gap in "$(ms_between "$t1" "$t2")" "$(ms_between "$t2" "$t3")"; do
			[ "$gap" -ge 990 ] && [ "$gap" -le 1500 ] || { echo "status $code: gap $gap ms"; return 1; }
		done
		kill -TERM "$sup"
		wait_for 5 gone "$sup"
		# Every command had the same parent.
		[ "$(sort -u "$TMP/log$code.sup")" = "$sup" ]
		[ "$(wc -l <"$TMP/log$code.sup")" -ge 3 ]
	done
	# There never was a pidfile.
	[ "$(ls "$TMP" | xargs)" = "err log0 log0.sup log7 log7.sup out" ]
}

@test "-r: the pidfile and the title follow each new child" {
	run start_daemon -r -p pf "$PROBE" run "$TMP/pid"
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	[ "$(cmdline_of "$sup")" = "daemon: $PROBE[$pid]" ]
	local round
	for round in 1 2; do
		local killed_at
		killed_at=$(now)
		kill -KILL "$pid"
		wait_for 5 holds_other "$TMP/pid" "$pid"
		local gap
		gap=$(ms_between "$killed_at" "$(now)")
		[ "$gap" -ge 950 ] || { echo "restarted after $gap ms"; return 1; }
		pid=$(command_pid "$TMP/pid")
		[ "$(stat_field "$pid" 4)" = "$sup" ]
		[ "$(cat pf)" = "$pid" ]
		wait_for 2 cmdline_is "$sup" "daemon: $PROBE[$pid]"
	done
}

@test "SIGTERM during the pause ends the supervision at once: no new child, the pidfile removed" {
	local opts i=0
	for opts in "-r" "-R 30"; do
		i=$((i + 1))
		# A sanitizer's leak checker would clone at the exit, and cannot
		# run under strace: off.
		ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 \
			run start_daemon $opts -p "pf$i" "$PROBE" run "$TMP/pid$i"
		pid=$(command_pid "$TMP/pid$i")
		sup=$(supervisor_of "$pid")
		(
			close_extra_fds
			exec strace -f -q -p "$sup" -e trace=clone,clone3,fork,vfork,kill,unlink,unlinkat -o "$TMP/trace$i"
		) </dev/null >/dev/null 2>&1 &
		record_command $!
		wait_for 5 tracer_attached "$sup"
		kill -KILL "$pid"
		# Collected, not merely dead: a SIGTERM pending beside the SIGCHLD
		# would be taken first and relayed to the dead child.
		wait_for 5 test ! -e "/proc/$pid"
		local took
		took=$(ms_to_end_after_term "$sup" 5)
		[ "$took" -lt 500 ] || { echo "'$opts': ended $took ms after SIGTERM"; return 1; }
		[ ! -e "pf$i" ]
		wait_for 5 grep -q '+++ exited' "$TMP/trace$i"
		# Neither a fork nor a relay: the pidfile was removed and that was all.
		! grep -Eq "^$sup +(clone|clone3|fork|vfork|kill)\(" "$TMP/trace$i" || { cat "$TMP/trace$i"; return 1; }
		grep -Eq "^$sup +unlinkat\(.*\"pf$i\"" "$TMP/trace$i"
		[ "$(cat "$TMP/pid$i")" = "$pid" ]
	done
}

@test "-R: the command starts again after the seconds given" {
	run start_daemon -R 2 -p pf "$PROBE" run "$TMP/pid"
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	local killed_at gap
	killed_at=$(now)
	kill -KILL "$pid"
	wait_for 5 holds_other "$TMP/pid" "$pid"
	gap=$(ms_between "$killed_at" "$(now)")
	[ "$gap" -ge 1950 ] && [ "$gap" -le 2600 ] || { echo "restarted after $gap ms"; return 1; }
	pid=$(command_pid "$TMP/pid")
	[ "$(stat_field "$pid" 4)" = "$sup" ]
}

@test "-r: an unknown user or a missing command is reported again every second" {
	# Both at once: options | message after "daemon: "
	local rows=(
		"-u no-such-user-x7 $PROBE|unknown user: no-such-user-x7"
		"no-such-command-x7|no-such-command-x7: No such file or directory"
	)
	local row args message i start elapsed
	start=$(now)
	for i in 0 1; do
		IFS='|' read -r args message <<<"${rows[$i]}"
		# A PATH of directories the search may enter, not the caller's.
		PATH=/usr/bin:/bin run start_daemon -r -p "pf$i" $args run "$TMP/ran"
		[ "$status" -eq 0 ]
		mv "$TMP/err" "$TMP/err$i"
	done
	for i in 0 1; do
		IFS='|' read -r args message <<<"${rows[$i]}"
		wait_for 5 has_lines "$TMP/err$i" 3
		# The third report comes two seconds after the first, and none between.
		elapsed=$(ms_between "$start" "$(now)")
		[ "$elapsed" -ge 1800 ] || { echo "'$args': three reports within $elapsed ms"; return 1; }
		[ "$(wc -l <"$TMP/err$i")" -le $((elapsed / 1000 + 2)) ]
		[ "$(sort -u "$TMP/err$i")" = "daemon: $message" ]
		sup=$(holder_of "pf$i")
		kill -TERM "$sup"
		wait_for 5 gone "$sup"
		[ ! -e "pf$i" ]
	done
	[ ! -e "$TMP/ran" ]
}

@test "a title longer than the arguments leaves the environment of later children intact" {
	# Started as "d", with a long command word: the title runs on into the
	# memory that held the environment.
	long=$TMP/$(printf 'c%.0s' $(seq 200))
	ln -s "$PROBE" "$long"
	(
		close_extra_fds
		export DAEMON_TEST_MARK=mark-value-survives
		exec -a d "$DAEMON" -r "$long" run "$TMP/pid"
	) </dev/null >"$TMP/out" 2>"$TMP/err"
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	kill "$pid"
	wait_for 5 holds_other "$TMP/pid" "$pid"
	pid=$(command_pid "$TMP/pid")
	wait_for 2 cmdline_is "$sup" "d: $long[$pid]"
	[ "$(cmdline_of "$pid")" = "$long run $TMP/pid" ]
	tr '\0' '\n' <"/proc/$pid/environ" | grep -qx DAEMON_TEST_MARK=mark-value-survives
}

@test "SIGTERM during the pause: the supervisor ends with status 0" {
	# Under reaper, which collects the supervisor and shows its status.
	(
		close_extra_fds
		exec "$REAPER" "$DAEMON" -R 30 -P sup "$PROBE" stamp "$TMP/stamps"
	) </dev/null >reaped 2>err &
	record_command $!
	wait_for 5 test -s stamps
	wait_for 5 test -s sup
	local sup
	sup=$(cat sup)
	record_supervisor "$sup"
	# The command collected: the pause has begun.
	wait_for 5 childless "$sup"
	kill -TERM "$sup"
	wait_for 5 grep -q "^$sup " reaped
	grep -qx "$sup exit 0" reaped || { cat reaped; return 1; }
	[ ! -e sup ]
	[ "$(wc -l <stamps)" -eq 1 ]
}

@test "--restart-max and --restart-limit: pauses of 1, 2, then 1, 2, 2 after a long run; given up after 4 short runs in a row" {
	# The third run lasts 2.2 s, longer than --restart-max; every other
	# fails at once. Each run stamps its start.
	run start_daemon -R 1 -p pf -P spf --restart-max=2 --restart-limit=4 sh -c \
		'"$0" stamp "$1"; [ "$(wc -l <"$1")" -eq 3 ] && sleep 2.2; exit 1' "$PROBE" "$TMP/starts"
	[ "$status" -eq 0 ]
	wait_for 5 test -s spf
	sup=$(cat spf)
	record_supervisor "$sup"
	wait_for 20 gone "$sup"
	[ "$(cat "$TMP/err")" = "daemon: sh: 4 runs in a row shorter than 2 s: given up" ]
	[ ! -e pf ] && [ ! -e spf ]
	# From one start to the next: the pause (doubled after each short run,
	# up to 2 s; -R's after the long one), and the third run's length.
	local gaps
	gaps=$(awk 'NR > 1 { printf "%d ", ($2 - prev) * 1000 } { prev = $2 }' "$TMP/starts")
	read -r -a gap <<<"$gaps"
	[ "${#gap[@]}" -eq 6 ] || { echo "gaps: $gaps"; return 1; }
	local want=(1000 2000 3200 1000 2000 2000) i
	for i in 0 1 2 3 4 5; do
		((gap[i] >= want[i] - 10 && gap[i] <= want[i] + 400)) || { echo "gaps: $gaps"; return 1; }
	done
}
