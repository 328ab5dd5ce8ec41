#!/usr/bin/env bash
# Measures daemon, built in release mode, against its targets:
#   - start-up: from starting "daemon -p F cmd" to cmd running, beside
#     starting cmd directly (median of $COUNT starts, default 200);
#   - the supervisor's resident memory (under 2 MiB) and its CPU time while
#     idle for $IDLE seconds (default 10), also with -o and -S: it blocks in
#     sigwait, so 0 ticks;
#   - the restart: from the command's end to the next start, 1.00 +- 0.05 s;
#   - the relay: from SIGTERM at the supervisor to SIGTERM at the command,
#     within 10 ms;
#   - the pidfile's removal after the command's end, within 100 ms;
#   - -o relaying $MIB MiB (default 1024) of a command's output into a file,
#     at least half as fast as cat writing the same output to a file;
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
cleanup() {
	# The idle supervisor, if the run broke off before it was ended.
	[ -n "$sup" ] && kill -TERM "$sup" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
cc -O2 -o daemon_bench "$here/daemon_bench.c"

read -r d_med d_max c_med c_max < <(./daemon_bench start "$DAEMON" "$count")
printf '%-44s %9s ms (max %s)   command alone %s ms (max %s)\n' \
	"start-up, daemon -p F cmd to cmd running" "$d_med" "$d_max" "$c_med" "$c_max"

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
idle_supervisor ", -o -S" -o log -S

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

read -r relayed copied < <(./daemon_bench relay-rate "$DAEMON" "$mib")
judge "$relayed >= 0.5 * $copied"
printf '%-44s %9s MiB/s   cat to a file %s MiB/s, target >= half   %s\n' \
	"-o relaying ${mib} MiB of output to a file" "$relayed" "$copied" "$verdict"
read -r med max f_med f_max < <(./daemon_bench line "$DAEMON" 50)
judge "$max < 10"
printf '%-44s %9s ms (max %s)   written directly %s ms (max %s), target < 10   %s\n' \
	"-o one line, command to log" "$med" "$max" "$f_med" "$f_max" "$verdict"

[ "$missed" -eq 0 ]
