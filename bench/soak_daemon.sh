#!/usr/bin/env bash
# Soak of daemon's supervisor: under -r -p it restarts, once a second, a
# command that fails at once, for $DURATION seconds (default 300). Every
# $INTERVAL seconds (default 10) it samples the supervisor's open
# descriptors, its memory (VmRSS, VmSize) and its zombie children. All must
# stay flat: the same descriptors throughout, VmSize unchanged, VmRSS within
# $RSS_SLACK kB (default 64) of the first sample, never more than one zombie
# (a child between its end and its collection). Also checks that the
# restarts went on at about one a second. Prints one line per sample and a
# verdict; exits 1 if anything grew.
#
# usage: bench/soak_daemon.sh
# Environment: DAEMON (a built daemon; else the release build in $BUILD_DIR,
# default build/, is made), BENCH_TMPDIR (default /tmp), DURATION, INTERVAL,
# RSS_SLACK.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
duration=${DURATION:-300}
interval=${INTERVAL:-10}
rss_slack=${RSS_SLACK:-64}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

[ -n "${DAEMON:-}" ] || DAEMON=$(release_program daemon_prog daemon)
DAEMON=$(realpath "$DAEMON")

work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/daemon-soak.XXXXXX")
sup=
cleanup() {
	[ -n "$sup" ] && kill -TERM "$sup" 2>/dev/null || true
	rm -rf "$work"
}
trap cleanup EXIT

# The session leader that holds the pidfile open: the supervisor.
find_supervisor() {
	local link d pid
	for link in /proc/[0-9]*/fd/*; do
		[ "$(readlink "$link" 2>/dev/null)" = "$work/pf" ] || continue
		d=${link%/fd/*}
		pid=${d#/proc/}
		if [ "$(awk '{ print $6 }' "/proc/$pid/stat" 2>/dev/null)" = "$pid" ]; then
			echo "$pid"
			return 0
		fi
	done
	return 1
}

status_kb() {
	awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"
}

# Children of the supervisor in state Z.
zombies() {
	local n=0 d rest
	for d in /proc/[0-9]*; do
		rest=$(cat "$d/stat" 2>/dev/null) || continue
		rest=${rest##*) }
		set -- $rest
		[ "$2" = "$sup" ] && [ "$1" = Z ] && n=$((n + 1))
	done
	echo "$n"
}

"$DAEMON" -r -p "$work/pf" sh -c 'echo x >>"$0"; exit 1' "$work/starts" </dev/null >/dev/null 2>"$work/err"
for _ in $(seq 100); do
	sup=$(find_supervisor) && break
	sleep 0.05
done
[ -n "$sup" ] || { echo "no supervisor found" >&2; exit 1; }
echo "daemon: $DAEMON, supervisor $sup, ${duration}s, a sample every ${interval}s"

fds=() rss=() vsz=() zmax=0
start=$SECONDS
while :; do
	t=$((SECONDS - start))
	if [ ! -d "/proc/$sup" ]; then
		echo "the supervisor ended after ${t}s; its errors:" >&2
		cat "$work/err" >&2
		exit 1
	fi
	f=$(ls "/proc/$sup/fd" | wc -l)
	r=$(status_kb "$sup" VmRSS)
	v=$(status_kb "$sup" VmSize)
	z=$(zombies)
	fds+=("$f") rss+=("$r") vsz+=("$v")
	((z > zmax)) && zmax=$z
	printf 't=%4ds fds=%d rss=%dkB vsz=%dkB zombies=%d starts=%d\n' \
		"$t" "$f" "$r" "$v" "$z" "$(wc -l <"$work/starts")"
	((t >= duration)) && break
	# The next sample on the grid of intervals, however long this one took.
	next=$(((t / interval + 1) * interval))
	sleep $((next - (SECONDS - start) > 0 ? next - (SECONDS - start) : 0))
done
elapsed=$((SECONDS - start))
starts=$(wc -l <"$work/starts")
kill -TERM "$sup"
for _ in $(seq 100); do
	[ -d "/proc/$sup" ] || break
	sleep 0.05
done
sup=

min_max() {
	printf '%s\n' "$@" | sort -n | sed -n '1p;$p' | xargs
}

bad=0
read -r fmin fmax < <(min_max "${fds[@]}")
read -r vmin vmax < <(min_max "${vsz[@]}")
read -r _ rmax < <(min_max "${rss[@]}")
echo "descriptors $fmin..$fmax, VmSize $vmin..${vmax}kB, VmRSS ${rss[0]}..${rmax}kB, zombies at most $zmax, $starts starts in ${elapsed}s"
[ "$fmin" = "$fmax" ] || { echo "FAIL: open descriptors changed"; bad=1; }
[ "$vmin" = "$vmax" ] || { echo "FAIL: VmSize changed"; bad=1; }
((rmax - rss[0] <= rss_slack)) || { echo "FAIL: VmRSS grew by $((rmax - rss[0]))kB"; bad=1; }
((zmax <= 1)) || { echo "FAIL: $zmax zombies at once"; bad=1; }
# One start a second, give or take the first and the last.
((starts >= elapsed * 9 / 10)) || { echo "FAIL: only $starts starts in ${elapsed}s"; bad=1; }
[ -e "$work/pf" ] && { echo "FAIL: the pidfile is left after SIGTERM"; bad=1; }
((bad == 0)) && echo "flat"
exit "$bad"
