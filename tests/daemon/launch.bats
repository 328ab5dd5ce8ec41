#!/usr/bin/env bats
# The launch: session and terminal, working directory and streams,
# descriptors, signal state, the user switch and the failures of the launch.

load daemon_helpers

setup() { daemon_setup; }
teardown() { daemon_teardown; }

# The descriptors PID has open, as "N:target" words.
fds_of() {
	local fd
	for fd in /proc/$1/fd/*; do
		echo "${fd##*/}:$(readlink "$fd")"
	done | sort -n | tr '\n' ' '
}

# Field NAME of /proc/PID/status, blanks squeezed.
status_field() {
	awk -v k="$2:" '$1 == k { $1 = ""; sub(/^ /, ""); print }' "/proc/$1/status"
}

@test "the command runs in a new session without a controlling terminal" {
	# The caller runs on a terminal of its own (script gives it one), and is
	# checked to have it.
	(
		close_extra_fds
		exec script -qec "cat /proc/self/stat >'$TMP/caller'; \
			'$DAEMON' '$PROBE' run '$TMP/pid1'; \
			'$DAEMON' -p '$TMP/pf' '$PROBE' run '$TMP/pid2'; \
			for i in \$(seq 100); do [ -s '$TMP/pid2' ] && break; sleep 0.05; done" /dev/null
	) </dev/null >/dev/null 2>&1
	caller_sid=$(awk '{ print $6 }' "$TMP/caller")
	[ "$(awk '{ print $7 }' "$TMP/caller")" != 0 ]

	# Alone, the command is the detached process and leads the session.
	pid1=$(command_pid "$TMP/pid1")
	[ "$(stat_field "$pid1" 6)" = "$pid1" ]
	[ "$(stat_field "$pid1" 7)" = 0 ]
	# Supervised, it is in the supervisor's session.
	pid2=$(command_pid "$TMP/pid2")
	sup=$(supervisor_of "$pid2")
	[ "$(stat_field "$sup" 6)" = "$sup" ]
	[ "$(stat_field "$pid2" 6)" = "$sup" ]
	[ "$(stat_field "$pid2" 7)" = 0 ]
	[ "$(stat_field "$sup" 7)" = 0 ]
	[ "$sup" != "$caller_sid" ]
	[ "$pid1" != "$caller_sid" ]
}

@test "-c and -f: working directory and standard streams of the command" {
	# options | working directory | descriptors 0 1 2
	local rows=(
		"|$TMP|0:/dev/null 1:$TMP/out 2:$TMP/err"
		"-c|/|0:/dev/null 1:$TMP/out 2:$TMP/err"
		"-f|$TMP|0:/dev/null 1:/dev/null 2:/dev/null"
		"-c -f -c|/|0:/dev/null 1:/dev/null 2:/dev/null"
		"-r -c|/|0:/dev/null 1:$TMP/out 2:$TMP/err"
	)
	local row opts dir streams i=0
	for row in "${rows[@]}"; do
		i=$((i + 1))
		IFS='|' read -r opts dir streams <<<"$row"
		run start_daemon $opts "$PROBE" run "$TMP/pid$i"
		[ "$status" -eq 0 ]
		pid=$(command_pid "$TMP/pid$i")
		[[ $opts == *-r* ]] && supervisor_of "$pid" >/dev/null
		[ "$(readlink "/proc/$pid/cwd")" = "$dir" ] || { echo "'$opts': cwd"; return 1; }
		[ "$(fds_of "$pid")" = "$streams " ] || { echo "'$opts': $(fds_of "$pid")"; return 1; }
	done
}

@test "no descriptor of daemon's own reaches the command; the caller's do" {
	local rows=("-p pf" "-r -p pf" "-c -p pf")
	is_root && rows+=("-p pf -u nobody")
	local opts
	for opts in "${rows[@]}"; do
		run start_daemon $opts sleep 60
		[ "$status" -eq 0 ]
		wait_for 5 test -s pf
		pid=$(cat pf)
		record_command "$pid"
		sup=$(supervisor_of "$pid")
		# Looked at once the exec has happened.
		wait_for 5 cmdline_is "$pid" "sleep 60"
		[ "$(fds_of "$pid")" = "0:/dev/null 1:$TMP/out 2:$TMP/err " ] ||
			{ echo "'$opts': $(fds_of "$pid")"; return 1; }
		kill "$sup"
		wait_for 5 gone "$sup"
		[ ! -e pf ]
	done

	# Captured output: both streams on the relay's one pipe, and nothing
	# else of the supervisor's (the pipe's other ends, the log and its
	# directory, the pidfiles, the logger's socket).
	run start_daemon -p pf -P sup -o log -S sleep 60
	[ "$status" -eq 0 ]
	wait_for 5 test -s pf
	pid=$(cat pf)
	record_command "$pid"
	sup=$(supervisor_of "$pid")
	wait_for 5 cmdline_is "$pid" "sleep 60"
	local fds
	fds=$(fds_of "$pid")
	[[ "$fds" =~ ^0:/dev/null\ 1:(pipe:\[[0-9]+\])\ 2:(pipe:\[[0-9]+\])\ $ ]] || { echo "$fds"; return 1; }
	[ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ]
	kill "$sup"
	wait_for 5 gone "$sup"

	# A descriptor that the caller handed on is the caller's business, and
	# the command gets it.
	(
		close_extra_fds
		exec "$DAEMON" -p pf "$PROBE" run "$TMP/pid7" 7>"$TMP/handed"
	) </dev/null >"$TMP/out" 2>"$TMP/err"
	pid=$(command_pid "$TMP/pid7")
	supervisor_of "$pid" >/dev/null
	[ "$(fds_of "$pid")" = "0:/dev/null 1:$TMP/out 2:$TMP/err 7:$TMP/handed " ]
}

@test "signal mask and dispositions: the caller's, SIGTERM and SIGCHLD at default when supervised" {
	# The caller blocks SIGUSR1 and SIGUSR2 and ignores SIGHUP, SIGTERM and SIGCHLD.
	local block=10,12 ignore=1,15,17
	local blk=0000000000000a00 hup=0000000000000001 hup_term_chld=0000000000014001
	# options | the command's SigIgn
	local rows=("-p pf|$hup" "-r|$hup" "|$hup_term_chld")
	local row opts ign i=0
	for row in "${rows[@]}"; do
		i=$((i + 1))
		IFS='|' read -r opts ign <<<"$row"
		(
			close_extra_fds
			# A sanitizer build of daemon keeps its runtime's signal
			# handlers out of the way.
			ASAN_OPTIONS=$(asan_options handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0) \
				exec "$PROBE" with-signals $block $ignore "$DAEMON" $opts "$PROBE" run "$TMP/pid$i"
		) </dev/null >"$TMP/out" 2>"$TMP/err"
		pid=$(command_pid "$TMP/pid$i")
		[ "$(status_field "$pid" SigBlk)" = "$blk" ] || { echo "'$opts' SigBlk"; return 1; }
		[ "$(status_field "$pid" SigIgn)" = "$ign" ] || { echo "'$opts' SigIgn $(status_field "$pid" SigIgn)"; return 1; }
		[ "$(status_field "$pid" SigCgt)" = 0000000000000000 ]
		if [ -n "$opts" ]; then
			sup=$(supervisor_of "$pid")
			# The supervisor keeps the caller's SIGHUP and catches
			# nothing: it reads its signals from a descriptor.
			[ "$(status_field "$sup" SigIgn)" = "$hup" ]
			[ "$(status_field "$sup" SigCgt)" = 0000000000000000 ]
		fi
	done
}

@test "-u nobody: ids, groups, HOME and USER, the pidfile written before the switch" {
	require_root
	getent passwd nobody >/dev/null || skip "no user nobody"
	IFS=: read -r _ _ uid gid _ home shell < <(getent passwd nobody)

	run start_daemon -p pf -u nobody sleep 60
	[ "$status" -eq 0 ]
	wait_for 5 test -s pf
	pid=$(cat pf)
	record_command "$pid"
	wait_for 5 grep -q "^Uid:.*$uid" "/proc/$pid/status"
	supervisor_of "$pid" >/dev/null
	[ "$(status_field "$pid" Uid)" = "$uid $uid $uid $uid" ]
	[ "$(status_field "$pid" Gid)" = "$gid $gid $gid $gid" ]
	[ "$(status_field "$pid" Groups | tr ' ' '\n' | sort -n | xargs)" = "$(id -G nobody | tr ' ' '\n' | sort -n | xargs)" ]
	[ "$(status_field "$pid" CapEff)" = 0000000000000000 ]
	env=$(tr '\0' '\n' <"/proc/$pid/environ")
	grep -qx "HOME=$home" <<<"$env"
	grep -qx "USER=nobody" <<<"$env"
	grep -qx "LOGNAME=nobody" <<<"$env"
	grep -qx "SHELL=$shell" <<<"$env"
	# The login definitions' PATH and umask, where they give them.
	defs_path=$(awk '$1 == "ENV_PATH" { print $2 }' /etc/login.defs 2>/dev/null)
	if [ -n "$defs_path" ]; then
		grep -qx "PATH=${defs_path#PATH=}" <<<"$env"
	fi
	defs_umask=$(awk '$1 == "UMASK" { print $2 }' /etc/login.defs 2>/dev/null)
	if [ -n "$defs_umask" ]; then
		[ "$((8#$(status_field "$pid" Umask)))" -eq "$((8#$defs_umask))" ]
	fi
	# The pidfile stays root's.
	[ "$(stat -c '%u %a' pf)" = "0 600" ]

	# The launching process writes its id, then switches, then executes.
	(
		close_extra_fds
		exec strace -f -qq -o "$TMP/trace" -e trace=pwrite64,setresuid,execve \
			"$DAEMON" -p "$TMP/pf2" -u nobody true
	) </dev/null >/dev/null 2>&1
	wait_for 5 test ! -e "$TMP/pf2"
	child=$(awk '/setresuid\(/ { print $1; exit }' "$TMP/trace")
	[ -n "$child" ]
	order=$(awk -v p="$child" '$1 == p && /pwrite64|setresuid|execve/ { sub(/\(.*/, "", $2); print $2 }' "$TMP/trace" | uniq | xargs)
	[ "$order" = "pwrite64 setresuid execve" ] || { cat "$TMP/trace"; return 1; }
}

@test "launch failures after detaching: the caller sees 0, the launcher reports and exits 1" {
	# options and command | message after "daemon: "
	local rows=(
		"-u no-such-user-x7 $PROBE|unknown user: no-such-user-x7"
		"-p pf -u no-such-user-x7 $PROBE|unknown user: no-such-user-x7"
		"no-such-command-x7|no-such-command-x7: No such file or directory"
		"-p pf no-such-command-x7|no-such-command-x7: No such file or directory"
		"-p pf $TMP|$TMP: Permission denied"
	)
	local row args message
	for row in "${rows[@]}"; do
		IFS='|' read -r args message <<<"$row"
		# The search for a missing command ends in "No such file or
		# directory" only where it meets no directory it may not search:
		# the caller's PATH may hold one.
		PATH=/usr/bin:/bin run start_daemon $args run "$TMP/ran"
		[ "$status" -eq 0 ] || { echo "'$args': status $status"; return 1; }
		wait_for 5 test -s "$TMP/err"
		[ "$(cat "$TMP/err")" = "daemon: $message" ] || { echo "'$args': $(cat "$TMP/err")"; return 1; }
		# Without -r the supervisor removes the pidfile and ends.
		wait_for 5 test ! -e pf
		[ ! -e "$TMP/ran" ]
	done

	# A caller without the privilege to switch users: the switch fails.
	is_root && command -v setpriv >/dev/null || return 0
	IFS=: read -r _ _ uid gid _ < <(getent passwd nobody) || return 0
	: >"$TMP/err"
	(
		close_extra_fds
		exec setpriv --reuid="$uid" --regid="$gid" --clear-groups \
			"$DAEMON" -u nobody "$PROBE" run "$TMP/ran"
	) </dev/null >"$TMP/out" 2>"$TMP/err"
	wait_for 5 test -s "$TMP/err"
	[ "$(cat "$TMP/err")" = "daemon: failed to set user environment" ]
	[ ! -e "$TMP/ran" ]
}

@test "standard descriptors closed at the start: the command finds /dev/null there, not a file of daemon's" {
	# Input and output closed, errors into a file; then all three closed
	# under a log and a pidfile, which must not land on them.
	(
		close_extra_fds
		exec "$DAEMON" "$PROBE" run "$TMP/pid1" <&- >&-
	) 2>"$TMP/err"
	pid=$(command_pid "$TMP/pid1")
	[ "$(readlink "/proc/$pid/fd/0")" = /dev/null ]
	[ "$(readlink "/proc/$pid/fd/1")" = /dev/null ]
	[ "$(readlink "/proc/$pid/fd/2")" = "$TMP/err" ]

	(
		close_extra_fds
		exec "$DAEMON" -p pf -o log -m 1 "$PROBE" run "$TMP/pid2" <&- >&- 2>&-
	)
	pid=$(command_pid "$TMP/pid2")
	sup=$(supervisor_of "$pid")
	[ "$(readlink "/proc/$pid/fd/0")" = /dev/null ]
	[[ "$(readlink "/proc/$pid/fd/1")" == pipe:* ]]
	[ "$(readlink "/proc/$pid/fd/2")" = /dev/null ]
	local fd
	for fd in 0 1 2; do
		[ "$(readlink "/proc/$sup/fd/$fd")" = /dev/null ] || { echo "supervisor fd $fd: $(readlink "/proc/$sup/fd/$fd")"; return 1; }
	done
	[ "$(cat pf)" = "$pid" ]
}
