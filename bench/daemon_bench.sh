#!/usr/bin/env bash
# Measures daemon, built in release mode, against its targets:
#   - start-up: from starting "daemon -p F cmd" to cmd running, beside
#     starting cmd directly (median of $COUNT starts, default 200);
#   - the caller's run with --wait, which returns once cmd's exec succeeded,
#     beside without it (at most 1 ms more), and the readiness round trip:
#     from the command saying it is ready (--ready=fd:3, --ready=notify) to
#     the caller's return;
#   - the supervisor's resident memory (under 2 MiB) and its CPU time while
#     idle for $IDLE seconds (default 10), also with -o and -S, and with
#     those, -r and the long options (--stop-timeout, --restart-max,
#     --restart-limit): it blocks in its poll, so 0 ticks;
#   - -S through a real rsyslogd (in a mount namespace of its own, with its
#     own /dev/log, rate limit off; needs root): bursts of 50, 500 and 5000
#     lines and one 100000-byte line all arrive, in order, beside logger(1)
#     sending the same lines; and the supervisor's peak resident memory
#     with -o -S while the logger is stopped and the queue fills (under
#     2 MiB);
#   - the restart: from the command's end to the next start, 1.00 +- 0.05 s;
#   - the relay: from SIGTERM at the supervisor to SIGTERM at the command,
#     within 10 ms;
#   - the pidfile's removal after the command's end, within 100 ms;
#   - -o relaying $MIB MiB (default 1024) of a command's output into a file,
#     at least as fast as cat writing the same output to a file (the better
#     of three runs each, taken in turn);
#   - SIGTERM at the supervisor to its exit while the command floods -o,
#     under 50 ms, beside the command flooding a file itself;
#   - -o relaying one line from the command to the log within 10 ms, beside
#     the command writing the log itself.
# Prints one line per figure and exits 1 if a target was missed.
#
# usage: bench/daemon_bench.sh
# Environment: DAEMON (a built daemon; else the release build in $BUILD_DIR,
# default build/, is made), BENCH_TMPDIR (default /tmp), COUNT, IDLE, MIB.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
count=${COUNT:-200}
idle=${IDLE:-10}
mib=${MIB:-1024}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
met_word=ok
missed_word=MISSED

[ -n "${DAEMON:-}" ] || DAEMON=$(release_program daemon_prog daemon)
DAEMON=$(realpath "$DAEMON")

work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/daemon-bench.XXXXXX")
sup=
rsyslog=
cleanup() {
	# The idle supervisor, if the run broke off before it was ended.
	[ -n "$sup" ] && kill -TERM "$sup" 2>/dev/null || true
	[ -n "$rsyslog" ] && { kill -CONT "$rsyslog"; kill -TERM "$rsyslog"; } 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
cc -O2 -o daemon_bench "$here/daemon_bench.c"

read -r d_med d_max c_med c_max < <(./daemon_bench start "$DAEMON" "$count")
printf '%-44s %9s ms (max %s)   command alone %s ms (max %s)\n' \
	"start-up, daemon -p F cmd to cmd running" "$d_med" "$d_max" "$c_med" "$c_max"

read -r w_med w_max p_med p_max < <(./daemon_bench caller "$DAEMON" "$count")
judge "$w_med - $p_med <= 1"
printf '%-44s %9s ms (max %s)   without --wait %s ms (max %s), target <= +1 ms   %s\n' \
	"caller's run, daemon --wait -p F cmd" "$w_med" "$w_max" "$p_med" "$p_max" "$verdict"
read -r f_med f_max n_med n_max < <(./daemon_bench ready "$DAEMON" "$count")
printf '%-44s %9s ms (max %s)   --ready=notify %s ms (max %s)\n' \
	"readiness round trip, --ready=fd:3 to return" "$f_med" "$f_max" "$n_med" "$n_max"

# The idle supervisor: memory and CPU time, without and with captured
# output (-o and -S; syslog may have no logger here, which costs nothing).
idle_supervisor() {
	local label=$1
	shift
	"$DAEMON" -P sup.pid "$@" sleep 100000 </dev/null >/dev/null 2>&1
	for _ in $(seq 100); do [ -s sup.pid ] && break; sleep 0.05; done
	sup=$(cat sup.pid)
	sleep 0.2
	local rss before after wchan
	rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$sup/status")
	ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$sup/stat"; }
	before=$(ticks)
	sleep "$idle"
	after=$(ticks)
	wchan=$(cat "/proc/$sup/wchan")
	kill -TERM "$sup"
	for _ in $(seq 100); do [ -e sup.pid ] || break; sleep 0.05; done
	sup=
	judge "$rss < 2048"
	printf '%-44s %9s KiB   target < 2048 KiB   %s\n' "supervisor resident memory$label" "$rss" "$verdict"
	judge "$after == $before"
	printf '%-44s %9s ticks (waiting in %s)   target 0   %s\n' "supervisor CPU time, idle ${idle} s$label" \
		"$((after - before))" "$wchan" "$verdict"
	rm -f log
}
idle_supervisor "" -p pf
idle_supervisor ", -o -S" -o log -S 2>/dev/null
idle_supervisor ", long options" -o log -S -r --stop-timeout=5 --restart-max=8 \
	--restart-limit=5 2>/dev/null

# A real rsyslogd, in a mount namespace of its own over a /dev of the
# bench's, and commands run in that namespace.
rsyslog_start() {
	mkdir -p dev rsyslog.d
	: >dev/null
	cat >rsyslog.conf <<-END
		global(workDirectory="$work/rsyslog.d" maxMessageSize="8k")
		module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0" SysSock.Unlink="on")
		template(name="text" type="string" string="%syslogtag%%msg%\n")
		*.* action(type="omfile" file="$work/syslog.out" template="text")
	END
	unshare -m sh -c 'mount --bind /dev/null "$0/dev/null" && mount --rbind "$0/dev" /dev &&
		exec rsyslogd -n -f "$0/rsyslog.conf" -i "$0/rsyslog.pid"' "$work" </dev/null >/dev/null 2>&1 &
	rsyslog=$!
	for _ in $(seq 100); do [ -S dev/log ] && return 0; sleep 0.05; done
	return 1
}
beside_rsyslog() {
	nsenter --mount="/proc/$rsyslog/ns/mnt" --wd="$PWD" "$@"
}
# Seconds until the logger has written N messages tagged TAG, up to 30.
arrived() {
	local i
	for i in $(seq 600); do
		[ "$(grep -c "^$2:" syslog.out 2>/dev/null)" -ge "$1" ] && break
		sleep 0.05
	done
	grep -c "^$2:" syslog.out || true
}
bursts='seq 1 50; sleep 0.3; seq 51 550; sleep 0.3; seq 551 5550; printf "%100000s\n" "" | tr " " x'
if [ "$(id -u)" -eq 0 ] && command -v rsyslogd >/dev/null && rsyslog_start; then
	want=$((5550 + 98))
	beside_rsyslog "$DAEMON" -P sup.pid -T daemon sh -c "$bursts" </dev/null >/dev/null
	got=$(arrived "$want" daemon)
	beside_rsyslog sh -c "{ $bursts; } | logger -t logger"
	peer=$(arrived "$want" logger)
	in_order=no
	expected=$( { seq 1 5550; printf '%100000s\n' '' | tr ' ' x | fold -w 1024; } | md5sum)
	[ "$(sed -n 's/^daemon: *//p' syslog.out | md5sum)" = "$expected" ] && in_order=yes
	judge "$got == $want && \"$in_order\" == \"yes\""
	printf '%-44s %9s of %s, in order: %s   logger %s of %s   qlen %s   %s\n' \
		"-S bursts 50, 500, 5000 and a 100000-byte line" "$got" "$want" "$in_order" "$peer" "$want" \
		"$(cat /proc/sys/net/unix/max_dgram_qlen)" "$verdict"

	# The logger stopped, the command writing on: the queue fills.
	kill -STOP "$rsyslog"
	beside_rsyslog "$DAEMON" -P sup.pid -o log -S sh -c 'seq 1 200000; exec sleep 100000' </dev/null >/dev/null 2>lost
	for _ in $(seq 100); do [ -s sup.pid ] && break; sleep 0.05; done
	sup=$(cat sup.pid)
	for _ in $(seq 200); do [ "$(wc -l <log)" -ge 200000 ] && break; sleep 0.05; done
	sleep 0.2
	hwm=$(awk '$1 == "VmHWM:" { print $2 }' "/proc/$sup/status")
	kill -TERM "$sup"
	kill -CONT "$rsyslog"
	for _ in $(seq 100); do [ -e sup.pid ] || break; sleep 0.05; done
	sup=
	judge "$hwm < 2048"
	printf '%-44s %9s KiB   target < 2048 KiB   %s   (told: %s)\n' "supervisor peak memory, -o -S, queue full" "$hwm" \
		"$verdict" "$(paste -sd';' lost)"
	kill -TERM "$rsyslog"
	rsyslog=
	rm -f log
else
	printf '%-44s skipped: needs root and rsyslogd\n' "-S through rsyslogd"
fi

read -r med max < <(./daemon_bench restart "$DAEMON" 5)
judge "$med >= 950 && $max <= 1050"
printf '%-44s %9s ms (max %s)   target 1000 +- 50   %s\n' "restart, command's end to next start" "$med" "$max" \
	"$verdict"
read -r med max < <(./daemon_bench relay "$DAEMON" 20)
judge "$max < 10"
printf '%-44s %9s ms (max %s)   target < 10   %s\n' "SIGTERM relay, supervisor to command" "$med" "$max" \
	"$verdict"
read -r med max < <(./daemon_bench remove "$DAEMON" 20)
judge "$max < 100"
printf '%-44s %9s ms (max %s)   target < 100   %s\n' "pidfile removal after the command's end" "$med" "$max" \
	"$verdict"

relayed=
copied=
for _ in 1 2 3; do
	read -r r c < <(./daemon_bench relay-rate "$DAEMON" "$mib")
	relayed=$(max "$r" "$relayed")
	copied=$(max "$c" "$copied")
done
judge "$relayed >= $copied"
printf '%-44s %9s MiB/s   cat to a file %s MiB/s, target >= 1.0x   %s\n' \
	"-o relaying ${mib} MiB of output to a file" "$relayed" "$copied" "$verdict"
read -r med max f_med f_max < <(./daemon_bench flood-term "$DAEMON" 10)
judge "$max < 50"
printf '%-44s %9s ms (max %s)   command alone %s ms (max %s), target < 50   %s\n' \
	"SIGTERM to exit, command flooding -o" "$med" "$max" "$f_med" "$f_max" "$verdict"
read -r med max f_med f_max < <(./daemon_bench line "$DAEMON" 50)
judge "$max < 10"
printf '%-44s %9s ms (max %s)   written directly %s ms (max %s), target < 10   %s\n' \
	"-o one line, command to log" "$med" "$max" "$f_med" "$f_max" "$verdict"

[ "$missed" -eq 0 ]
