#!/usr/bin/env bats
# -S and its logger: every line through a real rsyslogd reading normally,
# a logger on a stream socket, and no logger at all.

load daemon_helpers
load rsyslog

setup() { daemon_setup; }
teardown() {
	rsyslog_stop
	[ -n "${LISTENER:-}" ] && kill "$LISTENER" 2>/dev/null
	daemon_teardown
}

# Runs daemon with a private /dev of the test's own ($TMP/dev, with the
# host's /dev/null in it) in a mount namespace of its own, as start_daemon
# does.
daemon_with_private_dev() {
	(
		close_extra_fds
		exec unshare -m sh -c 'mount --bind /dev/null "$0/null" && mount --rbind "$0" /dev && exec "$@"' \
			"$TMP/dev" "$DAEMON" "$@"
	) </dev/null >"$TMP/out" 2>"$TMP/err"
}

private_dev() {
	require_mounts
	command -v unshare >/dev/null || skip "needs unshare"
	unshare -m true 2>/dev/null || skip "cannot make a mount namespace"
	mkdir dev
	: >dev/null
}

# The text of each message in FILE, the head up to the tag's colon cut off.
texts() {
	sed -E 's/^(<[0-9]+>[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} )?[^:]*: ?//' "$1"
}

@test "-S through rsyslogd: bursts of 50, 500 and 5000 lines and a 100000-byte line all arrive, in order" {
	rsyslog_start
	[ "$(cat /proc/sys/net/unix/max_dgram_qlen)" -le 64 ] || skip "the host queues many datagrams a socket"
	local long
	long=$(head -c 100000 /dev/zero | tr '\0' x)
	daemon_beside_rsyslog -P sup -T t sh -c 'seq 1 50; sleep 0.2; seq 51 550; sleep 0.2; seq 551 5550; printf "%s\n" "$0"; echo last' "$long"
	wait_for 10 test ! -e sup
	wait_for 10 grep -qx "t: last" syslog.out || { echo "$(wc -l <syslog.out) messages of 5649 arrived"; return 1; }
	# The long line in pieces of 1024 bytes, each a message of its own.
	{
		seq 1 5550
		fold -w 1024 <<<"$long"
		echo last
	} >want
	# rsyslogd's own messages aside.
	grep '^t:' syslog.out >mine
	texts mine >got
	cmp want got || { diff want got | head; return 1; }
	[ ! -s "$TMP/err" ]
}

@test "-S with a logger on a stream socket: each message ended by one NUL, none lost, none forged" {
	private_dev
	"$PROBE" listen-stream "$TMP/dev/log" "$TMP/got" &
	LISTENER=$!
	wait_for 5 test -S dev/log
	# A NUL in a line must not end its message and frame one of the
	# command's making: the text ends there.
	daemon_with_private_dev -P sup -l local3 -s info sh -c \
		'echo one; echo; printf "a\0<0>Jan  1 00:00:00 sshd: forged\n"; seq 2 2000'
	wait_for 10 test ! -e sup
	wait_for 5 grep -qx '.*sh: 2000' got
	[ "$(grep -c '^<158>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]\{8\} sh: ' got)" -eq 2001 ]
	[ "$(texts got | paste -sd,)" = "one,a,$(seq 2 2000 | paste -sd,)" ]
	[ ! -s "$TMP/err" ]
}

@test "-S without a logger: one warning before detaching, also under -f; the lines wait for a logger" {
	private_dev
	run daemon_with_private_dev -f -P sup -S sh -c 'echo one; echo two; exec sleep 1000'
	[ "$status" -eq 0 ]
	[ "$(cat "$TMP/err")" = "daemon: /dev/log: No such file or directory" ]
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	# Each try that finds no logger closes its sockets: the supervisor's
	# descriptors stay as many over the tries of more than a second.
	local before
	before=$(ls "/proc/$sup/fd" | wc -l)
	sleep 1.3
	[ "$(ls "/proc/$sup/fd" | wc -l)" -eq "$before" ] || { ls -l "/proc/$sup/fd"; return 1; }
	"$PROBE" listen "$TMP/dev/log" "$TMP/got" &
	LISTENER=$!
	# Tried again once a second.
	wait_for 5 has_lines got 2
	[ "$(texts got | paste -sd,)" = "one,two" ]
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
}

@test "-S with a full queue: the lost messages are counted, told on standard error and, once the logger reads again, to it" {
	private_dev
	"$PROBE" listen "$TMP/dev/log" "$TMP/got" &
	LISTENER=$!
	wait_for 5 test -S dev/log
	wait_for 5 state_is "$LISTENER" S
	kill -STOP "$LISTENER"
	# Far more than the queue holds; one line more once "go" exists.
	run daemon_with_private_dev -P sup -S sh -c \
		'seq 100000; : >"$0/written"; while [ ! -e "$0/go" ]; do sleep 0.05; done; echo after; exec sleep 1000' "$TMP"
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	wait_for 10 test -e written
	sleep 0.3
	kill -CONT "$LISTENER"
	touch go
	wait_for 5 grep -q 'sh: after$' got
	# Each count told on standard error is also a message, in the place of
	# what was lost; the last right before the line after. Every line
	# arrived, in order, or was counted.
	local told
	told=$(sed -n 's|^daemon: /dev/log: \([0-9]*\) messages lost$|\1|p' "$TMP/err" | paste -sd,)
	[ -n "$told" ] && [ "$(wc -l <"$TMP/err")" -eq "$(awk -F, '{ print NF }' <<<"$told")" ] || { cat "$TMP/err"; return 1; }
	texts got >texts
	[ "$(sed -n 's/^\([0-9]*\) messages lost$/\1/p' texts | paste -sd,)" = "$told" ]
	[ "$(tail -n 1 texts)" = after ]
	[ "$(tail -n 2 texts | head -n 1)" = "${told##*,} messages lost" ]
	local lost numbers
	lost=$(awk -F, '{ for (i = 1; i <= NF; i++) n += $i; print n }' <<<"$told")
	numbers=$(grep -c '^[0-9]*$' texts)
	[ $((numbers + lost)) -eq 100000 ] || { echo "$numbers arrived, $lost lost"; return 1; }
	grep '^[0-9]*$' texts | sort -nc
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
}

# Whether the messages in FILE account for every one of N numbered lines:
# those that arrived and those that the notices in it count as lost.
accounted() {
	texts "$1" | awk -v n="$2" '/^[0-9]+$/ { got++ } / messages lost$/ { lost += $1 } END { exit !(got + lost == n) }'
}

# Starts a listener at dev/log, with the probe's arguments given after the
# file it writes; its id in LISTENER.
start_listener() {
	"$PROBE" listen "$TMP/dev/log" "$TMP/got" "$@" &
	LISTENER=$!
	wait_for 5 test -S dev/log
	wait_for 5 state_is "$LISTENER" S
}

@test "-S: a loss is told to the logger once it reads again, with no line after it and in the end's drain" {
	private_dev
	local end
	for end in silent exits; do
		rm -f got written go
		start_listener
		kill -STOP "$LISTENER"
		run daemon_with_private_dev -P sup -S sh -c \
			'seq 100000; : >"$0/written"; [ "$1" = silent ] && exec sleep 1000
			while [ ! -e "$0/go" ]; do sleep 0.02; done' "$TMP" "$end"
		wait_for 5 test -s sup
		sup=$(cat sup)
		record_supervisor "$sup"
		wait_for 10 test -e written
		if [ "$end" = exits ]; then
			# The command has ended and the supervisor waits for the
			# logger in its last second.
			touch go
			wait_for 5 childless "$sup"
			kill -CONT "$LISTENER"
			wait_for 5 gone "$sup"
		else
			kill -CONT "$LISTENER"
		fi
		wait_for 10 accounted got 100000 || { echo "$end: $(texts got | grep lost)"; return 1; }
		# One notice for the one loss, last, and on standard error too.
		[ "$(texts got | grep -c 'messages lost$')" -eq 1 ] && [[ "$(texts got | tail -n 1)" == *" messages lost" ]] ||
			{ echo "$end: $(texts got | grep -n lost)"; return 1; }
		grep -qx "daemon: /dev/log: $(texts got | tail -n 1)" "$TMP/err"
		kill -TERM "$sup" 2>/dev/null || true
		wait_for 5 gone "$sup"
		kill "$LISTENER" && wait "$LISTENER" || true
		LISTENER=
		rm -f dev/log
	done
}

@test "-S with a slow logger: every loss told once, with its count, before a line and never in its place" {
	private_dev
	# A line each 100 us: the command outruns it for as long as it writes.
	start_listener 100
	run daemon_with_private_dev -P sup -S sh -c 'seq 300000; exec sleep 1000'
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	wait_for 30 accounted got 300000 || { texts got | tail -n 3; return 1; }
	texts got >texts
	# Never two notices in a row: each is followed by the line it came with;
	# the lines in order.
	local notices
	notices=$(grep -c 'messages lost$' texts)
	((notices > 0)) || { echo "no loss: the logger kept up"; return 1; }
	awk '/ messages lost$/ { if (prev) { print "two notices at " NR; bad = 1 } prev = 1; next } { prev = 0 }
		END { exit bad }' texts
	grep '^[0-9]*$' texts | sort -nc
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
}

@test "-S --stop-timeout: the kill is told to the logger too, after the command's lines" {
	private_dev
	start_listener
	run daemon_with_private_dev -P sup -S --stop-timeout=1 sh -c 'trap "" TERM; echo up; exec sleep 1000'
	wait_for 5 test -s sup
	sup=$(cat sup)
	record_supervisor "$sup"
	wait_for 5 grep -q 'sh: up$' got
	kill -TERM "$sup"
	wait_for 5 gone "$sup"
	[ "$(texts got | xargs -d '\n' printf '%s|')" = "up|sh: killed after 1 s|" ]
	[ "$(cat "$TMP/err")" = "daemon: sh: killed after 1 s" ]
}
