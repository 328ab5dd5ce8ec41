#!/usr/bin/env bats
# daemon under injected faults: the failures of detaching, of the user
# switch and of the supervisor that no ordinary run can bring about. Each
# row runs daemon under reaper (tests/faultinject/reaper.c), which collects
# the processes that daemon leaves behind and so shows their exit statuses,
# which nobody else waits for.

load ../daemon/daemon_helpers
load ../faultinject/faults

setup() {
	daemon_setup
	[ -n "${FAULTLIB:-}" ] || skip "no fault-injection library"
}

teardown() {
	daemon_teardown
}

# The exit statuses, sorted, of the processes that reaper collected other
# than the one it started (the supervisor, or the detached command).
others() {
	awk -v s="$STARTED" '$1 != "started" && $1 != s { print $3 }' reaped | sort -n | xargs
}

other_count() {
	awk -v s="$STARTED" '$1 != "started" && $1 != s' reaped | wc -l
}

started_status() {
	awk -v s="$STARTED" '$1 == s { print $3 }' reaped
}

# Conditions for wait_for, which expands its arguments only once.
started_ended() {
	[ -n "$(started_status)" ]
}

others_ended() {
	[ "$(other_count)" -ge "$1" ]
}

# Checks one word of the "left" column.
check_left() {
	case $1 in
	pf-absent) [ ! -e pf ] ;;
	pf-empty) [ -f pf ] && [ ! -s pf ] ;;
	spf-absent) [ ! -e spf ] ;;
	# The command started, and is stopped here: nothing else would end it.
	ran)
		wait_for 5 test -s cmd || return 1
		local pid
		pid=$(cat cmd)
		COMMANDS+=("$pid")
		kill -KILL "$pid"
		;;
	not-ran) [ ! -e cmd ] ;;
	*) echo "unknown check $1"; return 1 ;;
	esac
}

# Runs the rows of a table read from standard input:
#   FAULTS | options | command (probe run or stamp) | then (- or term: SIGTERM
#   to the supervisor once the command runs) | message after "daemon: " |
#   status of the started process | statuses of the others | left
run_rows() {
	local failed=0 faults opts cmd then msg want_started want_others left
	while IFS='|' read -r faults opts cmd then msg want_started want_others left; do
		[ -n "$faults" ] || continue
		mkdir "$TMP/row" && cd "$TMP/row"
		# The log is written by the command's process also after a user
		# switch.
		chmod 755 "$TMP" .
		: >faults.log
		chmod 666 faults.log
		# shellcheck disable=SC2086
		(
			close_extra_fds
			exec "$REAPER" "FAULTS=$faults" "LD_PRELOAD=$(fault_preload "$DAEMON")" \
				"FAULTS_LOG=$TMP/row/faults.log" "$DAEMON" $opts "$PROBE" "$cmd" "$TMP/row/cmd"
		) </dev/null >reaped 2>err &
		local reaper=$!
		COMMANDS+=("$reaper")
		local bad=
		wait_for 5 grep -q '^started ' reaped || bad="reaper did not start"
		STARTED=$(awk '$1 == "started" { print $2 }' reaped)
		if [ "$then" = term ]; then
			if wait_for 5 test -s cmd; then
				local sup
				sup=$(supervisor_of "$(cat cmd)")
				kill -TERM "$sup"
			else
				bad="$bad; the command did not start"
			fi
		fi
		local n_others
		n_others=$(wc -w <<<"$want_others")
		wait_for 5 started_ended || bad="$bad; started process did not end"
		wait_for 5 others_ended "$n_others" || bad="$bad; only '$(others)' ended"
		wait_for 2 test -s err
		[ -s faults.log ] || bad="$bad; no fault injected"
		[ "$(started_status)" = "$want_started" ] || bad="$bad; started status $(started_status)"
		[ "$(others)" = "$want_others" ] || bad="$bad; statuses '$(others)'"
		[ "$(cat err)" = "daemon: $msg" ] || bad="$bad; stderr '$(cat err)'"
		local word
		for word in $left; do
			check_left "$word" || bad="$bad; not $word"
		done
		# With no process of the row left, reaper ends.
		wait_for 5 gone "$reaper" || bad="$bad; processes left behind"
		if [ -n "$bad" ]; then
			echo "$faults | $opts $cmd: $bad"
			failed=1
		fi
		cd "$TMP" && rm -rf "$TMP/row"
	done
	return "$failed"
}

@test "detaching and the supervisor's set-up and start" {
	# fork is the supervisor's own (daemon detaches inside glibc); the
	# second sigprocmask is the child's, putting the caller's mask back.
	# Every failure that ends the run removes the pidfiles it made.
	run_rows <<-'EOF'
	daemon:ENOMEM:1|-p pf -P spf|run|-|Cannot allocate memory|1||pf-absent spf-absent not-ran
	signal:EINVAL:1|-p pf|run|-|signal: Invalid argument|0|1|pf-absent not-ran
	signal:EINVAL:2|-r -p pf -P spf|run|-|signal: Invalid argument|0|1|pf-absent spf-absent not-ran
	sigprocmask:EINVAL:1|-p pf|run|-|sigprocmask: Invalid argument|0|1|pf-absent not-ran
	signalfd:EINVAL:1|-p pf -P spf|run|-|signalfd: Invalid argument|0|1|pf-absent spf-absent not-ran
	signal:EINVAL:5|-o log -p pf -P spf|run|-|signal: Invalid argument|0|1|pf-absent spf-absent not-ran
	fork:EAGAIN:1|-p pf|run|-|fork: Resource temporarily unavailable|0|1|pf-absent not-ran
	fork:EAGAIN:2|-r -p pf|stamp|-|fork: Resource temporarily unavailable|0|1|pf-absent
	fork:EAGAIN:1|-r|run|-|fork: Resource temporarily unavailable|0|1|not-ran
	sigprocmask:EPERM:2|-p pf|run|-|sigprocmask: Operation not permitted|0|0|pf-absent not-ran
	EOF
}

@test "a pidfile that cannot be locked is refused, and the file this run made is not left" {
	# The second row: the first pidfile, taken already, is given up too.
	run_rows <<-'EOF'
	flock:ENOLCK:1|-p pf|run|-|pidfile ``pf'': No locks available|2||pf-absent not-ran
	flock:ENOLCK:2|-p pf -P spf|run|-|pidfile ``spf'': No locks available|2||pf-absent spf-absent not-ran
	EOF
}

@test "--wait and --ready: a failure of detaching or of the supervisor's set-up reaches the caller, under -f too" {
	# The caller's own fork and pipe come first; then the supervisor's
	# set-up, its start pipe (after --ready=fd's pipe) and its fork. The
	# caller collects the supervisor, and returns 1 once the pidfiles are
	# gone.
	run_rows <<-'EOF'
	fork:EAGAIN:1|--wait -f -p pf -P spf|run|-|Resource temporarily unavailable|1||pf-absent spf-absent not-ran
	pipe2:EMFILE:1,pipe:EMFILE:1|--wait -f -p pf|run|-|Too many open files|1||pf-absent not-ran
	signalfd:EINVAL:1|--wait -f -p pf -P spf|run|-|signalfd: Invalid argument|1||pf-absent spf-absent not-ran
	pwrite:short:1@spf,write:short:1@spf|--wait -f -p pf -P spf|run|-|spf: Input/output error|1||pf-absent spf-absent not-ran
	pipe2:EMFILE:2|--wait -f -p pf|run|-|pipe: Too many open files|1||pf-absent not-ran
	pipe2:EMFILE:2|--ready=fd:3 -f -p pf|run|-|pipe: Too many open files|1||pf-absent not-ran
	fork:EAGAIN:2|--ready=fd:3 -f -p pf -P spf|run|-|fork: Resource temporarily unavailable|1||pf-absent spf-absent not-ran
	EOF
}

@test "a pidfile written short fails the start and leaves no part of an id" {
	# -P: the supervisor ends before it starts the command, removing both.
	run_rows <<-'EOF'
	pwrite:short:1@pf,write:short:1@pf|-p pf|run|-|pf: Input/output error|0|0|pf-absent not-ran
	pwrite:short:1@spf,write:short:1@spf|-p pf -P spf|run|-|spf: Input/output error|0|1|pf-absent spf-absent not-ran
	pwrite:=0:1@pf,write:=0:1@pf|-p pf|run|-|pf: Input/output error|0|0|pf-absent not-ran
	EOF
}

@test "a pidfile whose directory cannot be opened fails with that error" {
	# The directory of "pf" is ".", opened before the file is.
	run_rows <<-'EOF'
	open:EACCES:1@.|-p pf|run|-|pidfile ``pf'': Permission denied|2||not-ran
	open:EMFILE:1@.|-p pf|run|-|pidfile ``pf'': Too many open files|2||not-ran
	EOF
}

@test "a pidfile open tried again, as the name led elsewhere, keeps no descriptor of the tries before" {
	# The first nine checks that the name still leads to the file opened
	# fail; the tenth try holds the file.
	local faults='' i
	for ((i = 1; i <= 9; i++)); do
		faults+=${faults:+,}fstatat:ESTALE:$i
	done
	(
		close_extra_fds
		export FAULTS=$faults FAULTS_LOG=$TMP/faults.log LD_PRELOAD=$(fault_preload "$DAEMON")
		exec "$DAEMON" -p pf "$PROBE" run cmd
	) </dev/null >out 2>err
	[ "$(grep -c ' fstatat ' faults.log)" -eq 9 ]
	local pid sup
	pid=$(command_pid cmd)
	sup=$(supervisor_of "$pid")
	is_own_daemon "$sup"
	# The supervisor holds the pidfile and its directory, once each.
	[ "$(find "/proc/$sup/fd" -lname "$TMP/pf" | wc -l)" -eq 1 ] || { ls -l "/proc/$sup/fd"; return 1; }
	[ "$(find "/proc/$sup/fd" -lname "$TMP" | wc -l)" -eq 1 ] || { ls -l "/proc/$sup/fd"; return 1; }
	[ "$(cat pf)" = "$pid" ]
}

@test "-o: a failure setting up the output pipe ends daemon with its message" {
	# The descriptor operation on the pipe after the first, which asks for
	# a size and may be refused, keeps the supervisor from waiting on the
	# pipe: when it fails, daemon ends too.
	run_rows <<-'EOF'
	pipe2:EMFILE:1,pipe:EMFILE:1|-o log|run|-|pipe: Too many open files|0|1|not-ran
	pipe2:ENFILE:1,pipe:ENFILE:1|-o log -p pf -P spf|run|-|pipe: Too many open files in system|0|1|pf-absent spf-absent not-ran
	fcntl:EBADF:2@(pipe)|-o log|run|-|fcntl: Bad file descriptor|0|1|not-ran
	EOF
}

@test "the supervisor's wait, relay and collection" {
	run_rows <<-'EOF'
	ppoll:EINVAL:1|-p pf|run|-|ppoll: Invalid argument|0|0|pf-absent ran
	ppoll:EINVAL:1|-r|run|-|ppoll: Invalid argument|0|0|ran
	kill:ESRCH:1|-r -p pf|run|term|kill: No such process|0|0|pf-absent ran
	waitpid:ECHILD:1|-p pf|stamp|-|waitpid: No child processes|0|0 0|pf-absent
	EOF
}

@test "a user switch that fails or could be undone: failed to set user environment" {
	require_root
	id nobody >/dev/null 2>&1 || skip "no user nobody"
	# setuid:=0 and setgid:=0 stand for taking back the old user or group
	# id after the switch.
	run_rows <<-'EOF'
	getresuid:EIO:1|-p pf -u nobody|run|-|failed to set user environment|0|0|pf-absent not-ran
	initgroups:EPERM:1|-p pf -u nobody|run|-|failed to set user environment|0|0|pf-absent not-ran
	setresgid:EPERM:1|-p pf -u nobody|run|-|failed to set user environment|0|0|pf-absent not-ran
	setresuid:EPERM:1|-p pf -u nobody|run|-|failed to set user environment|0|0|pf-absent not-ran
	setuid:=0:1|-p pf -u nobody|run|-|failed to set user environment|0|0|pf-absent not-ran
	setgid:=0:1|-p pf -u nobody|run|-|failed to set user environment|0|0|pf-absent not-ran
	initgroups:EPERM:1|-u nobody|run|-|failed to set user environment|0|1|not-ran
	EOF
}

@test "a failed read of oom_score_adj leaves the score alone" {
	# From a score above 0, which any process may set; every write of the
	# score is refused and logged, so that none can be tried unseen.
	local adj=/proc/self/oom_score_adj
	(
		echo 500 >"$adj"
		close_extra_fds
		export FAULTS="read:EIO:1+@$adj,write:EACCES:1+@$adj" FAULTS_LOG=$TMP/faults.log
		export LD_PRELOAD=$(fault_preload "$DAEMON")
		exec "$DAEMON" -p pf "$PROBE" run cmd
	) </dev/null >out 2>err
	local pid sup
	pid=$(command_pid cmd)
	sup=$(supervisor_of "$pid")
	is_own_daemon "$sup"
	[ "$(cat "/proc/$sup/oom_score_adj")" = 500 ]
	[ "$(cat "/proc/$pid/oom_score_adj")" = 500 ]
	grep -q " read " faults.log
	refute grep " write " faults.log
}

@test "-o: after a failed write of whole lines, the next line is written whole" {
	# Each line once the test has seen the one before fail or arrive, so
	# that each comes in a read of its own.
	(
		close_extra_fds
		export FAULTS=write:ENOSPC:1@log FAULTS_LOG=$TMP/faults.log LD_PRELOAD=$(fault_preload "$DAEMON")
		exec "$DAEMON" -P sup -o log sh -c 'for n in one two three; do
			while [ "$n" != one ] && [ ! -e "$0/go.$n" ]; do sleep 0.02; done; echo $n; done' "$TMP"
	) </dev/null >out 2>err
	wait_for 5 grep -q " write " faults.log
	touch go.two
	wait_for 5 grep -qx two log
	touch go.three
	wait_for 10 test ! -e sup
	[ "$(cat log)" = "$(printf 'two\nthree')" ]
}
