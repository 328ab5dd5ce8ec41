#!/usr/bin/env bats
# --wait and --ready: the caller returns once the command started or is
# ready, or with status 1 and why, once the supervision has ended; and a
# service manager's NOTIFY_SOCKET hears of the start.

load daemon_helpers
load ../lib/second_user

setup() { daemon_setup; }

teardown() {
	second_user_remove
	local dirs=() dir
	[ -f "$TMP/.notify_dirs" ] && mapfile -t dirs <"$TMP/.notify_dirs"
	daemon_teardown
	# A supervisor that teardown had to kill left its socket's directory.
	for dir in "${dirs[@]}"; do
		[[ $dir == /*/daemon.?????? ]] && rm -rf "$dir"
	done
}

# The directory of notify's socket SOCKET, recorded for teardown.
socket_dir() {
	echo "${1%/notify}" >>"$TMP/.notify_dirs"
	echo "${1%/notify}"
}

# Ends the supervision of SUP as SIGTERM does; the socket's directory DIR
# goes with it.
end_supervision() {
	kill -TERM "$1"
	wait_for 5 gone "$1" || return 1
	[ ! -e "$2" ] || { echo "$2 is left"; return 1; }
}

USAGE='usage: daemon [-cfr] [-p pidfile] [-u user] command arguments ...'

# A real client of the readiness protocol: libsystemd's sd_notify, called
# from Python. Each argument is one message; "sleep=S" waits S seconds.
# It exits 2 when a message was not sent.
NOTIFY_CLIENT='import ctypes, sys, time
lib = ctypes.CDLL("libsystemd.so.0")
for arg in sys.argv[1:]:
    if arg.startswith("sleep="):
        time.sleep(float(arg[6:]))
    elif lib.sd_notify(0, arg.encode()) <= 0:
        sys.exit(2)
time.sleep(60)'

require_notify_client() {
	PYTHON=$(command -v /usr/bin/python3 || command -v python3) ||
		skip "needs python3 for libsystemd's sd_notify"
	"$PYTHON" -c 'import ctypes; ctypes.CDLL("libsystemd.so.0")' 2>/dev/null ||
		skip "needs libsystemd.so.0 (libsystemd0) for its sd_notify"
}

# Nothing the test started is left: no process works in $TMP or names it.
nothing_left() {
	local left
	left=$(strays)
	[ -z "$left" ] || { echo "left running: $left"; return 1; }
}

@test "--wait: a start that fails returns 1 with its message once, after the supervision ended" {
	# options | message (after "daemon: ")
	local rows=(
		"--wait -u nosuchuser|unknown user: nosuchuser"
		"--wait -f -u nosuchuser|unknown user: nosuchuser"
		"--wait -p cmd.pid -P sup.pid -u nosuchuser|unknown user: nosuchuser"
		"--wait -f -r -p cmd.pid -P sup.pid -o log -u nosuchuser|unknown user: nosuchuser"
		"--wait -f nosuchcommand|nosuchcommand: No such file or directory"
		"--wait -f -p cmd.pid $TMP/missing|$TMP/missing: No such file or directory"
		"--wait -r -p cmd.pid nosuchcommand|nosuchcommand: No such file or directory"
		"--ready=fd:3 -f -p cmd.pid nosuchcommand|nosuchcommand: No such file or directory"
	)
	local row opts message cmd
	for row in "${rows[@]}"; do
		IFS='|' read -r opts message <<<"$row"
		cmd=$TMP/marker
		[[ $opts == *missing* || $opts == *nosuchcommand* ]] && cmd=
		# PATH without directories that an ordinary user cannot search.
		PATH=/usr/bin:/bin run start_daemon $opts ${cmd:+touch "$cmd"}
		[ "$status" -eq 1 ] || { echo "'$opts': status $status"; return 1; }
		[ "$(cat "$TMP/err")" = "daemon: $message" ] || { echo "'$opts': $(cat "$TMP/err")"; return 1; }
		[ ! -e cmd.pid ] && [ ! -e sup.pid ] && [ ! -e marker ] || { echo "'$opts': left $(ls)"; return 1; }
		nothing_left
	done
}

@test "--wait: the caller returns 0 once the command runs, not when it ends; with -r only the first start is waited for" {
	# Alone, the detached process becomes the command.
	local started
	started=$(now)
	run start_daemon --wait sh -c 'echo $$ >"$0"; exec sleep 60' "$TMP/alone"
	[ "$status" -eq 0 ] && [ ! -s "$TMP/err" ]
	(($(ms_between "$started" "$(now)") < 1000))
	pid=$(command_pid "$TMP/alone")
	[ "$(stat_field "$pid" 6)" = "$pid" ]

	# Supervised: the pidfile names the command when the caller returns.
	run start_daemon --wait -p cmd.pid "$PROBE" run "$TMP/pid"
	[ "$status" -eq 0 ]
	[ -s cmd.pid ]
	pid=$(command_pid cmd.pid)
	supervisor_of "$pid" >/dev/null
	[ "$(cmdline_of "$pid")" = "$PROBE run $TMP/pid" ]

	# A command that ends right after its exec has started all the same,
	# however the supervisor takes the exec and the end in turn.
	local i
	for i in $(seq 100); do
		run start_daemon --wait -P "sup$i.pid" true
		[ "$status" -eq 0 ] || { echo "start $i: status $status: $(cat "$TMP/err")"; return 1; }
	done

	# A command that started and fails at once is restarted, as under -r
	# without --wait: the caller was told of the start.
	run start_daemon --wait -r -P sup.pid sh -c 'echo $$ >>"$0"; exit 3' "$TMP/runs"
	[ "$status" -eq 0 ]
	holder_of sup.pid >/dev/null
	wait_for 5 has_lines "$TMP/runs" 2
}

@test "--ready=fd:3: returns once the command wrote a newline there; a server's client runs right after" {
	# Ready once its request pipe exists: the client writes at once (into a
	# plain file of that name, without the wait, which the server then
	# cannot make).
	run start_daemon --ready=fd:3 -p cmd.pid sh -c \
		'mkfifo req && echo >&3 && read -r line <req && echo "got $line" >answer'
	[ "$status" -eq 0 ] && [ ! -s "$TMP/err" ]
	holder_of cmd.pid >/dev/null
	[ -p req ]
	echo hello >req
	wait_for 5 test -s answer
	[ "$(cat answer)" = "got hello" ]

	# A command that says it is ready and ends at once was ready, however
	# the supervisor takes the newline and the end in turn.
	local i
	for i in $(seq 100); do
		run start_daemon --ready=fd:3 -P "sup$i.pid" sh -c 'echo >&3'
		[ "$status" -eq 0 ] || { echo "start $i: status $status: $(cat "$TMP/err")"; return 1; }
	done

	# Not before: the command is still sleeping when a caller without the
	# newline would have returned.
	local started
	started=$(now)
	run start_daemon --ready=fd:5 sh -c 'sleep 0.4; touch "$0"; echo ready >&5; exec sleep 60' "$TMP/ready"
	[ "$status" -eq 0 ]
	[ -e "$TMP/ready" ]
	(($(ms_between "$started" "$(now)") >= 400))
}

@test "--ready: a command that ends, closes the descriptor or is not ready in time is stopped; 1, and nothing left" {
	# options | command (behind one that writes its id and NOTIFY_SOCKET) | message
	# (a command that ends under fd:N closes the descriptor too, and may be
	# told either way)
	local rows=(
		"--ready=notify|exit 0|sh: ended before it was ready"
		"--ready=fd:3|exec 3>&-; exec sleep 60|sh: closed descriptor 3 before it was ready"
		"--ready=fd:4 --ready-timeout=1|exec sleep 60|sh: not ready after 1 s"
		"--ready=notify --ready-timeout=1|trap 'echo term >\"\$0.term\"; exit 0' TERM; while :; do sleep 0.05; done|sh: not ready after 1 s"
		"--ready=notify -r|exit 3|sh: ended before it was ready"
		"--ready=fd:3 -r|kill -TERM \$PPID; exec sleep 60|sh: stopped before it was ready"
	)
	local row opts cmd message started ms
	for row in "${rows[@]}"; do
		IFS='|' read -r opts cmd message <<<"$row"
		rm -f "$TMP/cmd" "$TMP/cmd.term"
		started=$(now)
		run start_daemon $opts -p cmd.pid -P sup.pid -f sh -c "echo \$\$ \${NOTIFY_SOCKET-} >\"\$0\"; $cmd" "$TMP/cmd"
		ms=$(ms_between "$started" "$(now)")
		[ "$status" -eq 1 ] || { echo "'$opts' '$cmd': status $status"; return 1; }
		[ "$(cat "$TMP/err")" = "daemon: $message" ] || { echo "'$opts' '$cmd': $(cat "$TMP/err")"; return 1; }
		[ ! -e cmd.pid ] && [ ! -e sup.pid ]
		nothing_left
		if [[ $opts == *timeout=1* ]]; then
			((ms >= 1000 && ms < 2500)) || { echo "'$opts': returned after $ms ms"; return 1; }
		fi
		# The one that traps SIGTERM was stopped by it.
		[[ $cmd != trap* ]] || [ "$(cat "$TMP/cmd.term")" = term ]
		# No socket or directory of notify's is left.
		read -r pid socket <"$TMP/cmd"
		[ -z "$socket" ] || [ ! -e "${socket%/notify}" ]
	done
}

@test "--ready=notify: libsystemd's sd_notify makes it ready with a READY=1 line, and no other" {
	require_notify_client
	# Other lines and READY=0 are not ready; the first message holding the
	# line READY=1 is.
	local started
	started=$(now)
	run start_daemon --ready=notify -p cmd.pid "$PYTHON" -c "$NOTIFY_CLIENT" \
		"STATUS=starting" sleep=0.3 $'STATUS=x\nREADY=0\nXREADY=1' sleep=0.3 $'STATUS=up\nREADY=1\n'
	[ "$status" -eq 0 ] && [ ! -s "$TMP/err" ] || { cat "$TMP/err"; return 1; }
	(($(ms_between "$started" "$(now)") >= 600))
	pid=$(command_pid cmd.pid)
	sup=$(supervisor_of "$pid")
	# The command's socket lies in a directory of the supervisor's that
	# only root and the command's user reach, within the socket path limit.
	local sock dir
	sock=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^NOTIFY_SOCKET=//p')
	dir=$(socket_dir "$sock")
	[[ $sock == /*/notify ]] && [ -S "$sock" ] && ((${#sock} < 108))
	[ "$(stat -c '%a %u' "$dir")" = "700 $(id -u)" ]
	# The socket and its directory go with the supervision.
	end_supervision "$sup" "$dir"

	# TMPDIR holds the directory only where no other user can rename what
	# it holds; else /tmp does. Nor where a directory above it is another
	# id's: in an ordinary user's namespace (tests/confine) root's show as
	# an id that it does not map.
	mkdir private open sticky
	chmod 700 private && chmod 777 open && chmod 1777 sticky
	local base want above=$TMP others=
	while [ "$above" != / ]; do
		[ ! -L "$above" ] && [[ $(stat -c %u "$above") == @(0|$(id -u)) ]] || others=yes
		above=$(dirname "$above")
	done
	for base in private open sticky; do
		want=$TMP/$base
		[ "$base" != open ] && [ -z "$others" ] || want=/tmp
		TMPDIR=$TMP/$base run start_daemon --ready=notify -P "$base.pid" sh -c \
			'echo "$NOTIFY_SOCKET" >"$0"; exec "$1" -c "$2" READY=1' "$TMP/$base.socket" "$PYTHON" "$NOTIFY_CLIENT"
		[ "$status" -eq 0 ] || { cat "$TMP/err"; return 1; }
		sock=$(cat "$TMP/$base.socket")
		dir=$(socket_dir "$sock")
		[[ $sock == "$want"/daemon.??????/notify ]] || { echo "TMPDIR $base: $sock"; return 1; }
		end_supervision "$(holder_of "$base.pid")" "$dir"
	done
}

@test "--ready=notify: the command's user reaches the socket, no other user does; systemd-notify as the client" {
	require_root
	require_notify_client
	run start_daemon --ready=notify -u nobody -p cmd.pid "$PYTHON" -c "$NOTIFY_CLIENT" READY=1
	[ "$status" -eq 0 ] || { cat "$TMP/err"; return 1; }
	pid=$(command_pid cmd.pid)
	sup=$(supervisor_of "$pid")
	local sock dir
	sock=$(tr '\0' '\n' <"/proc/$pid/environ" | sed -n 's/^NOTIFY_SOCKET=//p')
	dir=$(socket_dir "$sock")
	[ "$(stat -c '%a %U' "$dir")" = "700 nobody" ]
	# Another user cannot reach it.
	run setpriv --reuid=1 --regid=1 --clear-groups "$PYTHON" -c \
		'import socket, sys; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.sendto(b"READY=1", sys.argv[1])' "$sock"
	[ "$status" -ne 0 ]
	[[ $output == *"Permission denied"* ]]
	end_supervision "$sup" "$dir"

	command -v systemd-notify >/dev/null || skip "systemd-notify is not installed"
	run start_daemon --ready=notify -P sup.pid sh -c \
		'echo "$NOTIFY_SOCKET" >"$0"; sleep 0.3; systemd-notify --ready; exec sleep 60' "$TMP/socket"
	[ "$status" -eq 0 ] || { cat "$TMP/err"; return 1; }
	dir=$(socket_dir "$(cat "$TMP/socket")")
	end_supervision "$(holder_of sup.pid)" "$dir"
}

@test "a service manager's NOTIFY_SOCKET gets READY=1 and MAINPID once the command started or is ready" {
	"$PROBE" listen "$TMP/manager" "$TMP/told" &
	record_command $!
	wait_for 5 test -S "$TMP/manager"
	# --wait alone: the main process is the command itself, which does not
	# see the manager's socket.
	NOTIFY_SOCKET=$TMP/manager run start_daemon --wait sh -c \
		'echo "$$ ${NOTIFY_SOCKET-none}" >"$0.tmp"; mv "$0.tmp" "$0"; exec sleep 60' "$TMP/seen1"
	[ "$status" -eq 0 ]
	wait_for 5 test -s "$TMP/seen1"
	read -r pid socket <"$TMP/seen1"
	record_command "$pid"
	[ "$socket" = none ]
	wait_for 5 has_lines "$TMP/told" 3
	[ "$(cat "$TMP/told")" = "$(printf 'READY=1\nMAINPID=%s\n' "$pid")" ]

	# --ready with a supervisor: the supervisor is the main process; the
	# command sees the supervisor's socket, not the manager's.
	: >"$TMP/told"
	NOTIFY_SOCKET=$TMP/manager run start_daemon --ready=fd:3 -p cmd.pid sh -c \
		'echo "${NOTIFY_SOCKET-none}" >"$0"; echo >&3; exec sleep 60' "$TMP/seen2"
	[ "$status" -eq 0 ]
	pid=$(command_pid cmd.pid)
	sup=$(supervisor_of "$pid")
	[ "$(cat "$TMP/seen2")" = none ]
	wait_for 5 has_lines "$TMP/told" 3
	[ "$(cat "$TMP/told")" = "$(printf 'READY=1\nMAINPID=%s\n' "$sup")" ]

	# A failed start tells the manager nothing.
	: >"$TMP/told"
	NOTIFY_SOCKET=$TMP/manager run start_daemon --wait nosuchcommand
	[ "$status" -eq 1 ]
	sleep 0.2
	[ ! -s "$TMP/told" ]

	# Without --wait or --ready it reaches the command untouched.
	NOTIFY_SOCKET=$TMP/manager run start_daemon sh -c 'echo "${NOTIFY_SOCKET-none}" >"$0.tmp"; mv "$0.tmp" "$0"' "$TMP/seen3"
	wait_for 5 test -s "$TMP/seen3"
	[ "$(cat "$TMP/seen3")" = "$TMP/manager" ]
	[ ! -s "$TMP/told" ]
}

@test "under -r, a restart not ready in time is stopped and followed by the next; the first was waited for" {
	# The first run is ready; every later one never is.
	run start_daemon -r --ready=fd:3 --ready-timeout=1 -P sup.pid sh -c \
		'echo $$ >>"$0"; [ -s "$0.first" ] || { echo >"$0.first"; echo >&3; }; exec sleep 60' "$TMP/runs"
	[ "$status" -eq 0 ] || { cat "$TMP/err"; return 1; }
	sup=$(holder_of sup.pid)
	first=$(head -n 1 "$TMP/runs")
	record_command "$first"
	kill "$first"
	# The second run starts a second later and is stopped a second after
	# that; the third follows.
	wait_for 8 has_lines "$TMP/runs" 3
	second=$(sed -n 2p "$TMP/runs")
	gone "$second"
	grep -qx 'daemon: sh: not ready after 1 s' "$TMP/err"
	alive "$sup"
}

@test "under -r, a restart stopped for want of readiness counts as a failed run, however long it ran" {
	run start_daemon -r --ready=fd:3 --ready-timeout=2 --restart-max=1 --restart-limit=1 -P sup.pid sh -c \
		'echo $$ >>"$0"; [ -s "$0.first" ] || { echo >"$0.first"; echo >&3; }; exec sleep 60' "$TMP/runs"
	[ "$status" -eq 0 ] || { cat "$TMP/err"; return 1; }
	sup=$(holder_of sup.pid)
	first=$(head -n 1 "$TMP/runs")
	record_command "$first"
	# Longer than --restart-max: the first run is not a short one.
	sleep 1.2
	kill "$first"
	# The second runs 2 s, unready, and is the one failed run allowed.
	wait_for 8 gone "$sup"
	[ ! -e sup.pid ]
	[ "$(wc -l <"$TMP/runs")" -eq 2 ]
	grep -qx 'daemon: sh: not ready after 2 s' "$TMP/err"
	grep -q '^daemon: sh: 1 runs in a row .*: given up$' "$TMP/err" || { cat "$TMP/err"; return 1; }
}

@test "--wait and --ready's bad values: a message naming the value, then the usage text, status 1" {
	local rows=(
		"--ready=fd:0|invalid readiness: fd:0"
		"--ready=fd:1|invalid readiness: fd:1"
		"--ready=fd:2|invalid readiness: fd:2"
		"--ready=fd:|invalid readiness: fd:"
		"--ready=fd:3x|invalid readiness: fd:3x"
		"--ready=fd:-3|invalid readiness: fd:-3"
		"--ready=fd:99999999999|invalid readiness: fd:99999999999"
		"--ready=fd:$(ulimit -n)|invalid readiness: fd:$(ulimit -n)"
		"--ready=bogus|invalid readiness: bogus"
		"--ready=NOTIFY|invalid readiness: NOTIFY"
		"--ready=|invalid readiness: "
		"--ready-timeout=0|invalid ready timeout: 0"
		"--ready-timeout=-1|invalid ready timeout: -1"
		"--ready-timeout=1.5|invalid ready timeout: 1.5"
		"--ready-timeout=ten|invalid ready timeout: ten"
		"--wait=1|option '--wait' doesn't allow an argument"
		"--ready|option '--ready' requires an argument"
	)
	local row args message
	for row in "${rows[@]}"; do
		IFS='|' read -r args message <<<"$row"
		if [ "$args" = --ready ]; then
			run "$DAEMON" --ready
		else
			run "$DAEMON" "$args" -p pf true
		fi
		[ "$status" -eq 1 ] || { echo "'$args': status $status"; return 1; }
		[ "$output" = "daemon: $message
$USAGE" ] || { echo "'$args': $output"; return 1; }
		[ ! -e pf ]
	done
}

@test "--ready: a command that keeps writing after it is ready keeps neither SIGTERM nor its end waiting" {
	require_strace
	PYTHON=$(command -v python3) || skip "needs python3"
	# Ready, then messages (or bytes) without pause. Each of the supervisor's
	# reads slowed down, so that there is always more waiting.
	local rows=(
		"--ready=notify|import os, socket; s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); p = os.environ['NOTIFY_SOCKET']; s.sendto(b'READY=1', p)
while True: s.sendto(b'STATUS=busy', p)"
		"--ready=fd:3|import os; os.write(3, b'\\n')
while True: os.write(3, b'x' * 4096)"
	)
	local row opts code sup sock sent_at took
	for row in "${rows[@]}"; do
		opts=${row%%|*}
		code=${row#*|}
		rm -f sup.pid
		ASAN_OPTIONS=$(asan_options detect_leaks=0) run start_daemon $opts -f -P sup.pid sh -c \
			'echo "${NOTIFY_SOCKET-}" >"$0"; exec "$1" -c "$2"' "$TMP/socket" "$PYTHON" "$code"
		[ "$status" -eq 0 ] || { echo "'$opts': status $status: $(cat "$TMP/err")"; return 1; }
		sock=$(cat "$TMP/socket")
		[ -z "$sock" ] || socket_dir "$sock" >/dev/null
		sup=$(holder_of sup.pid)
		(
			close_extra_fds
			exec strace -q -p "$sup" -e trace=recvfrom,read -e inject=recvfrom,read:delay_exit=2000 -o /dev/null
		) </dev/null >/dev/null 2>&1 &
		record_command $!
		wait_for 5 tracer_attached "$sup"
		sleep 0.2
		sent_at=$(now)
		kill -TERM "$sup"
		wait_for 10 gone "$sup" || { echo "'$opts': still there 10 s after SIGTERM"; return 1; }
		took=$(ms_between "$sent_at" "$(now)")
		((took < 2000)) || { echo "'$opts': ended $took ms after SIGTERM"; return 1; }
		[ ! -e sup.pid ]
	done
}

@test "--ready=notify: a TMPDIR that another user owns, or a directory above it, does not hold the socket's directory" {
	second_user_create
	require_notify_client
	chmod 755 "$TMP"
	# Theirs, 0700; and one of root's, 0700, inside a directory of theirs.
	mkdir theirs above
	chown "$OTHER_UID" theirs above
	chmod 700 theirs
	mkdir above/root
	chmod 700 above/root
	local base sock dir
	for base in theirs above/root; do
		rm -f sock go sup.pid
		# Ready once "go" exists.
		TMPDIR=$TMP/$base start_daemon --ready=notify --ready-timeout=5 -P sup.pid sh -c \
			'echo "$NOTIFY_SOCKET" >sock.tmp; mv sock.tmp sock; while [ ! -e go ]; do sleep 0.05; done; exec "$0" -c "$1" READY=1' \
			"$PYTHON" "$NOTIFY_CLIENT" &
		local caller=$!
		wait_for 5 test -s sock
		sock=$(cat sock)
		dir=$(socket_dir "$sock")
		[[ $dir != "$TMP"/* ]] || { echo "TMPDIR $base: $sock"; return 1; }
		# The other user puts a directory and a socket of theirs in the
		# place of the supervisor's, where they can.
		if as_other mv "$dir" "$dir.moved" 2>/dev/null; then
			echo "$dir.moved" >>"$TMP/.notify_dirs"
			as_other "$PYTHON" -c 'import os, socket, sys; os.mkdir(sys.argv[1]); socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).bind(sys.argv[1] + "/notify")' "$dir"
		fi
		touch go
		wait "$caller" && status=0 || status=$?
		[ "$status" -eq 0 ] || { echo "TMPDIR $base: status $status: $(cat "$TMP/err")"; return 1; }
		end_supervision "$(holder_of sup.pid)" "$dir"
	done
}

@test "--wait: a command killed before its exec did not start: 1, and nothing left" {
	require_strace
	local probe
	probe=$(readlink -f "$PROBE")
	local opts
	for opts in "--wait" "--wait -f -p cmd.pid" "--ready=fd:3 -p cmd.pid -P sup.pid"; do
		# SIGKILL at the command's execve, before it replaces the process.
		(
			close_extra_fds
			ASAN_OPTIONS=$(asan_options detect_leaks=0) exec strace -f -qq -o /dev/null -P "$probe" \
				-e trace=execve -e inject=execve:signal=KILL "$DAEMON" $opts "$probe" run "$TMP/pid"
		) </dev/null >"$TMP/out" 2>"$TMP/err" && status=0 || status=$?
		[ "$status" -eq 1 ] || { echo "'$opts': status $status: $(cat "$TMP/err")"; return 1; }
		[ "$(cat "$TMP/err")" = "daemon: $probe: killed by signal 9 before it started" ] ||
			{ echo "'$opts': $(cat "$TMP/err")"; return 1; }
		[ ! -e cmd.pid ] && [ ! -e sup.pid ] && [ ! -e "$TMP/pid" ]
		nothing_left
	done
}

@test "SIGTERM to the caller while it waits stops the start: 1 once the supervision ended, nothing left" {
	local opts
	for opts in "--ready=fd:3" "--ready=notify -f"; do
		rm -f "$TMP/cmd"
		(
			close_extra_fds
			exec "$DAEMON" $opts -p cmd.pid -P sup.pid sh -c 'echo $$ >"$0"; exec sleep 60' "$TMP/cmd"
		) </dev/null >"$TMP/out" 2>"$TMP/err" &
		local caller=$!
		wait_for 5 test -s "$TMP/cmd"
		record_command "$(cat "$TMP/cmd")"
		holder_of sup.pid >/dev/null
		kill -TERM "$caller"
		wait "$caller" && status=0 || status=$?
		[ "$status" -eq 1 ] || { echo "'$opts': status $status: $(cat "$TMP/err")"; return 1; }
		[ "$(cat "$TMP/err")" = "daemon: sh: stopped before it was ready" ] || { echo "'$opts': $(cat "$TMP/err")"; return 1; }
		[ ! -e cmd.pid ] && [ ! -e sup.pid ]
		nothing_left
	done
}

@test "--ready=notify: a message longer than the supervisor reads counts for its whole lines only" {
	require_notify_client
	local pad cut long
	pad=$(head -c 4088 /dev/zero | tr '\0' X)
	long=$(head -c 5000 /dev/zero | tr '\0' x)
	# The read ends right behind "READY=1" of a line "READY=10"; a READY=1
	# line whole before the cut, with a long one behind it.
	local rows=(
		"1|$pad"$'\nREADY=10\n'
		"0|"$'READY=1\nSTATUS='"$long"
	)
	local row want message dir
	for row in "${rows[@]}"; do
		want=${row%%|*}
		message=${row#*|}
		rm -f sup.pid
		run start_daemon --ready=notify --ready-timeout=1 -f -P sup.pid sh -c \
			'echo "$NOTIFY_SOCKET" >"$0"; exec "$1" -c "$2" "$3"' "$TMP/socket" "$PYTHON" "$NOTIFY_CLIENT" "$message"
		[ "$status" -eq "$want" ] || { echo "${#message} bytes: status $status: $(cat "$TMP/err")"; return 1; }
		dir=$(socket_dir "$(cat "$TMP/socket")")
		if [ "$want" -eq 1 ]; then
			[ "$(cat "$TMP/err")" = "daemon: sh: not ready after 1 s" ]
		else
			end_supervision "$(holder_of sup.pid)" "$dir"
		fi
	done
}

@test "--wait: a failed start returns 1 once it ended, also when no one reads the caller's standard error" {
	PYTHON=$(command -v python3) || skip "needs python3"
	# Standard error on a pipe whose reader has gone: a write there fails.
	run "$PYTHON" -c 'import os, subprocess, sys
r, w = os.pipe()
os.close(r)
sys.exit(subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=w, close_fds=True).returncode)' \
		"$DAEMON" --wait -p cmd.pid -P sup.pid -u nosuchuser sh -c 'touch "$0"' "$TMP/marker"
	[ "$status" -eq 1 ] || { echo "status $status"; return 1; }
	[ ! -e cmd.pid ] && [ ! -e sup.pid ] && [ ! -e marker ]
	nothing_left
}
