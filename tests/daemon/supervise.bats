#!/usr/bin/env bats
# The supervisor: SIGTERM relayed, the end of the supervision, signals that
# are no reason to end or restart, and its memory protection.

load daemon_helpers

setup() { daemon_setup; }
teardown() { daemon_teardown; }

@test "SIGTERM to the supervisor reaches the command; then the pidfile goes and the supervisor ends" {
	local opts
	for opts in "-p pf" "-r -p pf"; do
		rm -f "$TMP/pid" "$TMP/pid.term"
		run start_daemon $opts "$PROBE" term-stamp "$TMP/pid"
		[ "$status" -eq 0 ]
		pid=$(command_pid "$TMP/pid")
		sup=$(supervisor_of "$pid")
		kill -TERM "$sup"
		wait_for 5 gone "$sup"
		# The command got it, and none was started again.
		[ "$(awk '{ print $1 }' "$TMP/pid.term")" = "$pid" ]
		[ "$(cat "$TMP/pid")" = "$pid" ]
		[ ! -e pf ]
	done
}

@test "a command that outlasts SIGTERM keeps the supervisor waiting; each SIGTERM is relayed" {
	run start_daemon -r -p pf "$PROBE" term-stamp "$TMP/pid" 2
	[ "$status" -eq 0 ]
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	kill -TERM "$sup"
	wait_for 5 test -s "$TMP/pid.term"
	sleep 0.2
	alive "$sup"
	alive "$pid"
	[ "$(cat pf)" = "$pid" ]
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
	[ "$(awk '{ print $1 }' "$TMP/pid.term" | xargs)" = "$pid $pid" ]
	[ ! -e pf ]
	[ ! -s "$TMP/err" ]
}

@test "--stop-timeout: a command that ignores SIGTERM is killed with its process group after the seconds given" {
	# The command and a process it started both ignore SIGTERM.
	run start_daemon -r -p pf -P spf -o log --stop-timeout=1 sh -c \
		'trap "" TERM; "$0" run "$1.bg" & "$0" run "$1" ignore-term' "$PROBE" "$TMP/pid"
	[ "$status" -eq 0 ]
	pid=$(command_pid "$TMP/pid")
	bg=$(command_pid "$TMP/pid.bg")
	sup=$(supervisor_of "$(stat_field "$pid" 4)")
	local sent_at
	sent_at=$(now)
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
	local took
	took=$(ms_between "$sent_at" "$(now)")
	((took >= 990 && took < 3000)) || { echo "ended after $took ms"; return 1; }
	gone "$pid" && gone "$bg"
	[ ! -e pf ] && [ ! -e spf ]
	[ "$(cat "$TMP/err")" = "daemon: sh: killed after 1 s" ]
	# A command that ends within the time is not killed, and nothing is said.
	run start_daemon -p pf --stop-timeout=5 "$PROBE" term-stamp "$TMP/pid2"
	pid=$(command_pid "$TMP/pid2")
	sup=$(supervisor_of "$pid")
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
	[ -s "$TMP/pid2.term" ] && [ ! -s "$TMP/err" ] && [ ! -e pf ]
}

@test "--stop-timeout: a command that left its process group is killed all the same" {
	# It joins its supervisor's group and leaves a process behind in the
	# one it led, so that a kill of that group alone misses it.
	run start_daemon -P spf --stop-timeout=1 perl -e '
		$SIG{TERM} = "IGNORE";
		defined(my $bg = fork()) or die "fork";
		exec "sleep", "1000" if $bg == 0;
		setpgrp(0, getppid()) or die "setpgrp";
		open(my $f, ">", "$ARGV[0].tmp") or die; print $f "$$\n"; close $f;
		rename("$ARGV[0].tmp", $ARGV[0]) or die;
		sleep 1000' "$TMP/pid"
	[ "$status" -eq 0 ]
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	[ "$(stat_field "$pid" 5)" = "$sup" ]
	kill -TERM "$sup"
	wait_for 5 gone "$sup" || { echo "supervisor still waits: $(cat "$TMP/err")"; return 1; }
	gone "$pid"
	[ ! -e spf ]
	[ "$(cat "$TMP/err")" = "daemon: perl: killed after 1 s" ]
}

@test "SIGTERM to the command: without -r the supervision ends, with -r a new one follows" {
	run start_daemon -p pf "$PROBE" run "$TMP/pid"
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	kill -TERM "$pid"
	wait_for 5 gone "$sup"
	[ ! -e pf ]

	rm "$TMP/pid"
	run start_daemon -r -p pf "$PROBE" run "$TMP/pid"
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	kill -TERM "$pid"
	wait_for 5 holds_other "$TMP/pid" "$pid"
	new=$(command_pid "$TMP/pid")
	[ "$(stat_field "$new" 4)" = "$sup" ]
	[ "$(cat pf)" = "$new" ]
}

@test "a SIGCHLD while the child has not ended starts no other child" {
	local opts
	for opts in "-p pf" "-r -p pf"; do
		rm -f "$TMP/pid"
		run start_daemon $opts "$PROBE" run "$TMP/pid"
		pid=$(command_pid "$TMP/pid")
		sup=$(supervisor_of "$pid")
		# Stopped, continued, and a SIGCHLD from elsewhere: three signals, and
		# each time the child is still there.
		kill -STOP "$pid"
		wait_for 5 state_is "$pid" T
		kill -CHLD "$sup"
		kill -CONT "$pid"
		sleep 1.3
		alive "$sup"
		[ "$(children_of "$sup")" = "$pid" ] || { echo "'$opts': children $(children_of "$sup")"; return 1; }
		[ "$(cat pf)" = "$pid" ]
		[ "$(cat "$TMP/pid")" = "$pid" ]
		# It still relays SIGTERM and ends once the child ends.
		kill -TERM "$sup"
		wait_for 5 gone "$sup"
		[ ! -e pf ]
		gone "$pid"
	done
}

@test "another signal acts as the supervisor inherited it: SIGHUP ends it and leaves the rest" {
	# Started with SIGHUP at its default action, which a shell cannot give
	# back once its own caller ignored it (nohup).
	(
		close_extra_fds
		exec "$PROBE" with-signals - - "$DAEMON" -p pf "$PROBE" run "$TMP/pid"
	) </dev/null >"$TMP/out" 2>"$TMP/err"
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	kill -HUP "$sup"
	wait_for 5 gone "$sup"
	alive "$pid"
	[ "$(cat pf)" = "$pid" ]
}

@test "oom_score_adj: the supervisor is spared, the command is not" {
	# Whether this root may lower its value (CAP_SYS_RESOURCE) decides what
	# the supervisor gets; the command always has the caller's value.
	local may_lower=no
	(echo -1000 >/proc/self/oom_score_adj) 2>/dev/null && may_lower=yes
	# how the caller runs | expected value of the supervisor
	local rows=("plain|$([ $may_lower = yes ] && echo -1000 || echo 123)")
	if [ $may_lower = yes ] && command -v setpriv >/dev/null; then
		rows+=("setpriv --bounding-set=-sys_resource --inh-caps=-sys_resource|123")
	fi
	local row wrapper expected i=0
	for row in "${rows[@]}"; do
		i=$((i + 1))
		IFS='|' read -r wrapper expected <<<"$row"
		[ "$wrapper" = plain ] && wrapper=
		(
			close_extra_fds
			echo 123 >/proc/self/oom_score_adj
			exec $wrapper "$DAEMON" -r -p "$TMP/pf$i" "$PROBE" run "$TMP/pid$i"
		) </dev/null >"$TMP/out" 2>"$TMP/err"
		pid=$(command_pid "$TMP/pid$i")
		sup=$(supervisor_of "$pid")
		[ "$(cat "/proc/$sup/oom_score_adj")" = "$expected" ] || { echo "'$wrapper': supervisor $(cat "/proc/$sup/oom_score_adj")"; return 1; }
		[ "$(cat "/proc/$pid/oom_score_adj")" = 123 ]
		# A restarted child also gets the old value back.
		kill "$pid"
		wait_for 5 holds_other "$TMP/pid$i" "$pid"
		pid=$(command_pid "$TMP/pid$i")
		[ "$(cat "/proc/$pid/oom_score_adj")" = 123 ]
	done
}

@test "capturing output: SIGINT and SIGQUIT end the supervision as SIGTERM does; other signals (32 and 33 too) are ignored, not passed on" {
	# The caller ignores SIGUSR1: so does the command, and nothing else.
	local ends=(INT QUIT) stray=(HUP USR1 USR2 ALRM VTALRM PROF PWR XCPU XFSZ IO RTMIN RTMAX-1 ABRT BUS FPE ILL SEGV SYS TRAP 32 33) sig i=0
	for sig in "${ends[@]}"; do
		i=$((i + 1))
		rm -f "$TMP/pid" "$TMP/pid.term"
		(
			close_extra_fds
			exec "$PROBE" with-signals - 10 "$DAEMON" -p pf -P sup -o log "$PROBE" term-stamp "$TMP/pid"
		) </dev/null >"$TMP/out" 2>"$TMP/err"
		pid=$(command_pid "$TMP/pid")
		sup=$(supervisor_of "$pid")
		kill -"$sig" "$sup"
		wait_for 5 gone "$sup" || { echo "SIG$sig: the supervisor lives on"; return 1; }
		[ "$(awk '{ print $1 }' "$TMP/pid.term")" = "$pid" ] || { echo "SIG$sig: no SIGTERM relayed"; return 1; }
		[ ! -e pf ] && [ ! -e sup ] || { echo "SIG$sig: pidfiles left"; return 1; }
	done
	# -o, and -S (whose logger is missing: a warning) for SIGHUP.
	local opts
	for opts in "-o log" "-S"; do
		rm -f "$TMP/pid" "$TMP/pid.term"
		(
			close_extra_fds
			exec "$PROBE" with-signals - 10 "$DAEMON" -p pf -P sup $opts "$PROBE" term-stamp "$TMP/pid"
		) </dev/null >"$TMP/out" 2>"$TMP/err"
		pid=$(command_pid "$TMP/pid")
		sup=$(supervisor_of "$pid")
		local ign
		ign=$(awk '$1 == "SigIgn:" { print $2 }' "/proc/$pid/status")
		[ "$ign" = 0000000000000200 ] || { echo "'$opts': SigIgn $ign"; return 1; }
		for sig in "${stray[@]}"; do
			[ "$sig" = HUP ] && [ "$opts" != -S ] && continue
			kill -"$sig" "$sup"
		done
		sleep 0.2
		alive "$sup" || { echo "'$opts': the supervisor died"; return 1; }
		alive "$pid" && [ ! -e "$TMP/pid.term" ] || { echo "'$opts': the command was signalled"; return 1; }
		kill -TERM "$sup"
		wait_for 5 gone "$sup"
		[ ! -e pf ] && [ ! -e sup ]
	done
}
