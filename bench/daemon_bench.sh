#!/usr/bin/env bash
# Measures daemon, built in release mode, against its targets:
#   - start-up: from starting "daemon -p F cmd" to cmd running, beside
#     starting cmd directly (median of $COUNT starts, default 200);
#   - the supervisor's resident memory (under 2 MiB) and its CPU time while
#     idle for $IDLE seconds (default 10): it blocks in sigwait, so 0 ticks;
#   - the restart: from the command's end to the next start, 1.00 +- 0.05 s;
#   - the relay: from SIGTERM at the supervisor to SIGTERM at the command,
#     within 10 ms;
#   - the pidfile's removal after the command's end, within 100 ms.
# Prints one line per figure and exits 1 if a target was missed.
#
# usage: bench/daemon_bench.sh
# Environment: DAEMON (a built daemon; else the release build in $BUILD_DIR,
# default build/, is made), BENCH_TMPDIR (default /tmp), COUNT, IDLE.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
count=${COUNT:-200}
idle=${IDLE:-10}

if [ -z "${DAEMON:-}" ]; then
	build=${BUILD_DIR:-$top/build}
	cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build "$build" --target daemon_prog >/dev/null
	DAEMON=$build/bin/daemon
	type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
	[ "$type" = Release ] || echo "warning: $build is a $type build, not Release" >&2
fi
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

missed=0
# Sets v to "ok" when the awk condition holds, else to "MISSED", counting it.
judge() {
	if [ "$(awk "BEGIN { print ($1) ? 1 : 0 }")" = 1 ]; then
		v=ok
	else
		v=MISSED
		missed=$((missed + 1))
	fi
}

read -r d_med d_max c_med c_max < <(./daemon_bench start "$DAEMON" "$count")
printf '%-44s %9s ms (max %s)   command alone %s ms (max %s)\n' \
	"start-up, daemon -p F cmd to cmd running" "$d_med" "$d_max" "$c_med" "$c_max"

# The idle supervisor: memory and CPU time.
"$DAEMON" -p pf sleep 100000 </dev/null >/dev/null 2>&1
for _ in $(seq 100); do [ -s pf ] && break; sleep 0.05; done
cmd=$(cat pf)
sup=$(awk '{ sub(/.*\) /, ""); print $2 }' "/proc/$cmd/stat")
sleep 0.2
rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$sup/status")
ticks() { awk '{ sub(/.*\) /, ""); print $12 + $13 }' "/proc/$sup/stat"; }
before=$(ticks)
sleep "$idle"
after=$(ticks)
wchan=$(cat "/proc/$sup/wchan")
kill -TERM "$sup"
for _ in $(seq 100); do [ -e pf ] || break; sleep 0.05; done
sup=
judge "$rss < 2048"
printf '%-44s %9s KiB   target < 2048 KiB   %s\n' "supervisor resident memory" "$rss" "$v"
judge "$after == $before"
printf '%-44s %9s ticks (waiting in %s)   target 0   %s\n' "supervisor CPU time, idle ${idle} s" \
	"$((after - before))" "$wchan" "$v"

read -r med max < <(./daemon_bench restart "$DAEMON" 5)
judge "$med >= 950 && $max <= 1050"
printf '%-44s %9s ms (max %s)   target 1000 +- 50   %s\n' "restart, command's end to next start" "$med" "$max" \
	"$v"
read -r med max < <(./daemon_bench relay "$DAEMON" 20)
judge "$max < 10"
printf '%-44s %9s ms (max %s)   target < 10   %s\n' "SIGTERM relay, supervisor to command" "$med" "$max" \
	"$v"
read -r med max < <(./daemon_bench remove "$DAEMON" 20)
judge "$max < 100"
printf '%-44s %9s ms (max %s)   target < 100   %s\n' "pidfile removal after the command's end" "$med" "$max" \
	"$v"

[ "$missed" -eq 0 ]
