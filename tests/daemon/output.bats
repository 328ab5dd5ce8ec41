#!/usr/bin/env bats
# The command's output through the supervisor: into a log file (-o), to
# syslog (-S, -s, -l, -T), the streams chosen by -m, and a log that cannot
# be written.

load daemon_helpers
load ../lib/second_user

setup() { daemon_setup; }
teardown() {
	second_user_remove
	# Continued too: a listener that a test stopped would keep the signal.
	[ -n "${LISTENER:-}" ] && { kill "$LISTENER"; kill -CONT "$LISTENER"; } 2>/dev/null
	daemon_teardown
}

# Starts a service under -P sup -o logs/log that writes each line the test
# writes to descriptor 5, and has it write "one"; sets sup.
start_echo_service() {
	mkfifo ask
	run start_daemon -P sup -o logs/log sh -c 'while read -r line; do echo "$line"; done <"$0"' "$TMP/ask"
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	# Read and write, so that the open never waits for a reader.
	exec 5<>ask
	echo one >&5
	wait_for 5 grep -qx one logs/log
}

# A command that writes N numbered lines, odd ones to standard output, even
# ones to standard error, then ends at once.
both_streams='i=0; while [ $i -lt "$0" ]; do i=$((i+1)); echo "out $i"; i=$((i+1)); echo "err $i" >&2; done'

@test "-o: both streams in order, all of a command that ends at once; -m picks the streams" {
	# -m | what the log holds | what the caller's standard error holds
	local rows=(
		"|out 1,err 2,out 3,err 4|"
		"-m 3|out 1,err 2,out 3,err 4|"
		"-m 1|out 1,out 3|err 2,err 4"
		"-m 2|err 2,err 4|out 1,out 3"
	)
	local row mask want_log want_err i=0
	for row in "${rows[@]}"; do
		i=$((i + 1))
		IFS='|' read -r mask want_log want_err <<<"$row"
		# An uncaptured stream stays the caller's: here both go to err.
		(
			close_extra_fds
			exec "$DAEMON" -P "sup$i" -o "log$i" $mask sh -c "$both_streams" 4
		) </dev/null >"$TMP/err$i" 2>&1
		wait_for 5 test ! -e "sup$i"
		[ "$(paste -sd, "log$i")" = "$want_log" ] || { echo "'$mask': log $(paste -sd, "log$i")"; return 1; }
		[ "$(paste -sd, "$TMP/err$i")" = "$want_err" ] || { echo "'$mask': err $(paste -sd, "$TMP/err$i")"; return 1; }
	done
	# Far more than the pipe holds, from a command that ends at once after the
	# last line: the log has every line, in order.
	run start_daemon -P sup -o big sh -c "$both_streams" 60000
	wait_for 10 test ! -e sup
	[ "$(wc -l <big)" -eq 60000 ]
	cmp big <(sh -c "$both_streams" 60000 2>&1)
}

@test "-o: rename and SIGHUP continue in a new file, also after -c; no line lost, the command not signalled" {
	# Lines 1 to 300, a few milliseconds apart, then the end.
	run start_daemon -c -P "$TMP/sup" -o log sh -c 'i=0; while [ $i -lt 300 ]; do i=$((i+1)); echo $i; sleep 0.005; done'
	[ "$status" -eq 0 ]
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	wait_for 10 has_lines log 50
	mv log log.1
	kill -HUP "$sup"
	wait_for 10 test ! -e sup
	[ -s log ]
	[ "$(stat -c %a log)" = 600 ]
	[ "$(cat log.1 log | paste -sd,)" = "$(seq 300 | paste -sd,)" ]
	[ ! -e /log ] || [ "$(readlink -f /log)" != "$TMP/log" ]
	[ ! -s "$TMP/err" ]
}

@test "-o: a log that cannot be opened is status 2 and nothing starts" {
	mkdir adir
	mkfifo fifo
	ln -s "$TMP/target" link
	# path | error text
	local rows=(
		"nodir/log|No such file or directory"
		"adir|Is a directory"
		"adir/|Is a directory"
		"link|Too many levels of symbolic links"
		"fifo|Inappropriate file type or format"
		"|No such file or directory"
	)
	local row path text
	for row in "${rows[@]}"; do
		IFS='|' read -r path text <<<"$row"
		run start_daemon -p pf -o "$path" "$PROBE" run "$TMP/pid"
		[ "$status" -eq 2 ] || { echo "'$path': status $status"; return 1; }
		[ "$(cat "$TMP/err")" = "daemon: $path: $text" ] || { echo "'$path': $(cat "$TMP/err")"; return 1; }
		[ ! -e pf ] && [ ! -e "$TMP/pid" ] && [ ! -e "$TMP/target" ]
	done
}

@test "-o: a link another user plants at the log's name before SIGHUP is refused; the log goes on" {
	second_user_create
	chmod 755 "$TMP"
	mkdir logs
	chown "$OTHER_UID" logs
	echo secret >victim
	local before
	before=$(stat -c '%i %a %u %s %Y' victim)
	start_echo_service
	# The service's user rotates the log and puts a link in its place.
	as_other mv logs/log logs/log.1
	as_other ln -s "$TMP/victim" logs/log
	kill -HUP "$sup"
	wait_for 5 test -s "$TMP/err"
	[ "$(cat "$TMP/err")" = "daemon: logs/log: Too many levels of symbolic links" ]
	echo two >&5
	exec 5>&-
	wait_for 5 test ! -e sup
	[ "$(cat logs/log.1)" = "$(printf 'one\ntwo')" ]
	[ "$(cat victim)" = secret ]
	[ "$(stat -c '%i %a %u %s %Y' victim)" = "$before" ]
}

@test "-o on a full file system: lines are lost, the command and the supervisor go on" {
	require_mounts
	scratch_mount tmpfs size=64k small
	# A megabyte of lines, then a mark; the next line once "go" exists.
	run start_daemon -P sup -o small/log sh -c \
		'seq 200000; : >"$0/written"; while [ ! -e "$0/go" ]; do sleep 0.05; done; echo after; exec sleep 1000' "$TMP"
	[ "$status" -eq 0 ]
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	wait_for 10 test -e written
	alive "$sup"
	# The failure is told once, however many writes failed.
	wait_for 5 test -s "$TMP/err"
	[ "$(cat "$TMP/err")" = "daemon: small/log: No space left on device" ]
	# Room again: the log goes on with whole lines.
	: >small/log
	touch go
	wait_for 5 grep -qx after small/log
	[ "$(cat small/log)" = after ] || { od -c small/log | head; return 1; }
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
}

@test "-S: each line to syslog with the priority, facility and tag asked for; long lines split" {
	require_mounts
	command -v unshare >/dev/null || skip "needs unshare"
	mkdir dev
	"$PROBE" listen "$TMP/dev/log" "$TMP/got" &
	LISTENER=$!
	wait_for 5 test -S dev/log
	# A private /dev holding only the test's socket, in a mount namespace
	# of daemon's own.
	unshare -m true 2>/dev/null || skip "cannot make a mount namespace"
	in_namespace() {
		(
			close_extra_fds
			exec unshare -m sh -c 'mount --bind "$0" /dev && exec "$@"' "$TMP/dev" "$DAEMON" "$@"
		) </dev/null >"$TMP/out" 2>"$TMP/err"
	}
	# options | what the listener receives (the time cut out), one line each
	local long
	long=$(printf '%2500s' '' | tr ' ' x)
	local rows=(
		"-S|<29>sh: one,<29>sh: two"
		"-s info -l local3|<158>sh: one,<158>sh: two"
		"-T web -m 1|<29>web: one"
		"-o log -l user -s err|<11>sh: one,<11>sh: two"
	)
	local row opts want i=0
	for row in "${rows[@]}"; do
		i=$((i + 1))
		IFS='|' read -r opts want <<<"$row"
		: >"$TMP/got"
		in_namespace -P "sup$i" $opts sh -c 'echo one; echo two >&2'
		wait_for 5 test ! -e "sup$i"
		wait_for 2 has_lines "$TMP/got" "$(awk -F, '{ print NF }' <<<"$want")"
		local got
		got=$(sed -E 's/^(<[0-9]+>)[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} /\1/' "$TMP/got" | paste -sd,)
		[ "$got" = "$want" ] || { echo "'$opts': got '$got'"; return 1; }
	done
	[ "$(paste -sd, log)" = "one,two" ]

	# A line longer than a message is split into several, nothing lost;
	# the last line counts without its newline.
	: >"$TMP/got"
	in_namespace -P sup -T t sh -c 'printf "%s\n" "$0"; printf end' "$long"
	wait_for 5 test ! -e sup
	wait_for 2 grep -q 't: end$' "$TMP/got"
	[ "$(sed 's/^[^:]*:[^:]*:[^:]*: //' "$TMP/got" | head -n -1 | tr -d '\n')" = "$long" ]
	[ "$(wc -l <"$TMP/got")" -eq 4 ]
}

@test "-S: after the logger's socket goes away and comes back, later lines reach it again" {
	require_mounts
	command -v unshare >/dev/null || skip "needs unshare"
	unshare -m true 2>/dev/null || skip "cannot make a mount namespace"
	mkdir dev
	# Listener N receives into gotN.
	listen() {
		"$PROBE" listen "$TMP/dev/log" "$TMP/got$1" &
		LISTENER=$!
		wait_for 5 test -S dev/log
	}
	unlisten() {
		kill "$LISTENER"
		wait_for 5 gone "$LISTENER"
		rm dev/log
	}
	listen 1
	# Each word once its go file is there.
	(
		close_extra_fds
		exec unshare -m sh -c 'mount --bind "$0" /dev && exec "$@"' "$TMP/dev" \
			"$DAEMON" -P sup -S sh -c 'for n in one two three four; do
				while [ ! -e "$0/go.$n" ]; do sleep 0.02; done; echo $n; done; exec sleep 1000' "$TMP"
	) </dev/null >"$TMP/out" 2>"$TMP/err"
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	touch go.one
	wait_for 5 grep -q 'sh: one$' got1
	# Gone and back with no line between; then gone with a line written
	# meanwhile, which waits for the logger and reaches it, in order.
	unlisten
	listen 2
	touch go.two
	wait_for 5 grep -q 'sh: two$' got2 || { echo "two not received"; return 1; }
	unlisten
	# The supervisor has read "three" once it has read more than before.
	local before
	before=$(bytes_read "$sup")
	touch go.three
	wait_for 5 read_past "$sup" "$before" || { echo "three not read"; return 1; }
	listen 3
	touch go.four
	wait_for 5 grep -q 'sh: four$' got3 || { echo "four not received"; return 1; }
	[ "$(sed 's/^.*sh: //' got3 | tr '\n' ' ')" = "three four " ]
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
}

@test "-o: a command that writes without pause keeps neither SIGTERM nor its end waiting" {
	require_strace
	# The leak checker cannot run at an exit under strace: off.
	ASAN_OPTIONS=$(asan_options detect_leaks=0) run start_daemon -P sup -o log yes
	[ "$status" -eq 0 ]
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	# Each write to the log slowed down: the pipe stays full, so that every
	# turn of the relay copies all it may.
	(
		close_extra_fds
		exec strace -q -p "$sup" -e trace=write -e inject=write:delay_exit=5000 -o /dev/null
	) </dev/null >/dev/null 2>&1 &
	record_command $!
	wait_for 5 tracer_attached "$sup"
	sleep 0.2
	local sent_at took
	sent_at=$(date +%s%N)
	kill -TERM "$sup"
	wait_for 10 gone "$sup"
	took=$((($(date +%s%N) - sent_at) / 1000000))
	[ "$took" -lt 2000 ] || { echo "ended $took ms after SIGTERM"; return 1; }
	[ "$(tail -c 2 log | od -An -c | tr -d ' ')" = 'y\n' ]
}

@test "-o on a full file system: the failure is told once, also when a line's rest comes alone" {
	require_mounts
	scratch_mount tmpfs size=64k small
	# A line that fills the file system, the start of one more, its newline
	# a moment later on its own, then a last line.
	run start_daemon -P sup -o small/log sh -c \
		'printf "%065535d\n" 0; sleep 0.3; printf start; sleep 0.3; echo; sleep 0.3; echo more; : >"$0/written"; exec sleep 1000' "$TMP"
	[ "$status" -eq 0 ]
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	wait_for 5 test -e written
	sleep 0.2
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
	[ "$(cat "$TMP/err")" = "daemon: small/log: No space left on device" ] || { cat "$TMP/err"; return 1; }
}

@test "-S with a logger that stops reading: the end waits a second for it, then tells what is lost" {
	require_mounts
	command -v unshare >/dev/null || skip "needs unshare"
	unshare -m true 2>/dev/null || skip "cannot make a mount namespace"
	mkdir dev
	"$PROBE" listen "$TMP/dev/log" "$TMP/got" &
	LISTENER=$!
	wait_for 5 test -S dev/log
	wait_for 5 state_is "$LISTENER" S
	kill -STOP "$LISTENER"
	# Far more lines than the socket queues while nobody reads it.
	(
		close_extra_fds
		exec unshare -m sh -c 'mount --bind "$0" /dev && exec "$@"' "$TMP/dev" \
			"$DAEMON" -P sup -S sh -c 'seq 5000; : >"$0/written"; exec sleep 1000' "$TMP"
	) </dev/null >"$TMP/out" 2>"$TMP/err"
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	wait_for 5 test -e written
	local sent_at took
	sent_at=$(date +%s%N)
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
	took=$((($(date +%s%N) - sent_at) / 1000000))
	[ "$took" -ge 900 ] && [ "$took" -lt 1500 ] || { echo "ended $took ms after SIGTERM"; return 1; }
	# What the socket did not take: the queue, and whatever did not fit.
	[[ "$(cat "$TMP/err")" =~ ^daemon:\ /dev/log:\ ([0-9]+)\ messages\ lost$ ]] || { cat "$TMP/err"; return 1; }
	local lost=${BASH_REMATCH[1]}
	kill -CONT "$LISTENER"
	# What the queue took came through whole, from the first line on.
	wait_for 2 grep -q 'sh: 1$' got
	[ "$(grep -c '^<29>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} sh: [0-9]*$' got)" -eq "$(wc -l <got)" ]
	[ "$(sed 's/.*: //' got | paste -sd,)" = "$(seq "$(wc -l <got)" | paste -sd,)" ]
	[ $(($(wc -l <got) + lost)) -eq 5000 ]
}

@test "-o: a file that another user puts at the log's name is refused, at the first open and at SIGHUP" {
	second_user_create
	chmod 755 "$TMP"
	mkdir logs rootlogs
	chown "$OTHER_UID" logs
	# Where a file the second user made is refused and where it is taken:
	# path | what the second user made | status
	as_other touch logs/planted
	touch rootlogs/linked
	ln rootlogs/linked rootlogs/second
	touch rootlogs/service
	chown "$OTHER_UID" rootlogs/service
	local rows=("logs/planted|2" "rootlogs/linked|2" "rootlogs/service|0")
	local row path want i=0
	for row in "${rows[@]}"; do
		i=$((i + 1))
		IFS='|' read -r path want <<<"$row"
		run start_daemon -P "sup$i" -o "$path" echo "line $i"
		[ "$status" -eq "$want" ] || { echo "'$path': status $status"; return 1; }
		if [ "$want" -eq 2 ]; then
			[ "$(cat "$TMP/err")" = "daemon: $path: Operation not permitted" ] || { echo "'$path': $(cat "$TMP/err")"; return 1; }
			[ ! -e "sup$i" ] && [ ! -s "$path" ]
		else
			wait_for 5 test ! -e "sup$i"
			[ "$(cat "$path")" = "line $i" ]
		fi
	done

	# The owner of the log's directory renames root's log away and puts a
	# file of their own at its name.
	start_echo_service
	as_other mv logs/log logs/log.1
	as_other sh -c 'umask 0; : >logs/log'
	kill -HUP "$sup"
	wait_for 5 test -s "$TMP/err"
	[ "$(cat "$TMP/err")" = "daemon: logs/log: Operation not permitted" ]
	echo two >&5
	wait_for 5 grep -qx two logs/log.1
	[ ! -s logs/log ]
	# Once the name is free, the next SIGHUP makes the log anew.
	as_other rm logs/log
	kill -HUP "$sup"
	wait_for 5 test -e logs/log
	echo three >&5
	exec 5>&-
	wait_for 5 test ! -e sup
	[ "$(paste -sd, logs/log.1)" = one,two ]
	[ "$(cat logs/log)" = three ]
	[ "$(stat -c %u logs/log)" = 0 ]
}
