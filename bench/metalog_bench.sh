#!/usr/bin/env bash
# Measures install's metadata log and digest, each figure beside a floor
# taken in the same run, and exits non-zero when a target is missed:
#   - 10,000 files of 4 KiB into one directory with -L and -h sha256,
#     against the same run without a log: at most 1.3 times (and, for
#     information, against the baseline's run with the log: the cost of a
#     record beyond the baseline's);
#   - one file of 256 MiB with -h sha256, against sha256sum on the same
#     file: at least 0.8 times its throughput;
#   - one small file without the new options, 1000 invocations, against
#     the install from before links and the log (BASELINE_REF, default the
#     branch harden where it exists, else main), built the same way: no
#     slower (at most 1.05 times, the noise of such timings).
# Each timing is the best of $RUNS runs (default 3), figure and floor
# measured in turns.
#
# usage: bench/metalog_bench.sh
# Environment: INSTALL (a built install; else the release build in
# $BUILD_DIR, default build/, is made), BASELINE_INSTALL (the install to
# compare start-up with; else BASELINE_REF is built in a temporary
# directory), BENCH_TMPDIR (default /tmp), RUNS.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
runs=${RUNS:-3}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/metalog-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

[ -n "${INSTALL:-}" ] || INSTALL=$(release_program install_prog install)
INSTALL=$(realpath "$INSTALL")
if [ -z "${BASELINE_INSTALL:-}" ]; then
	mkdir "$work/base"
	ref=${BASELINE_REF:-}
	if [ -z "$ref" ]; then
		ref=main
		git -C "$top" rev-parse -q --verify harden >/dev/null && ref=harden
	fi
	echo "baseline: $ref"
	git -C "$top" archive "$ref" | tar -x -C "$work/base"
	cmake -S "$work/base" -B "$work/base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	cmake --build "$work/base/build" --target install_prog >/dev/null
	BASELINE_INSTALL=$work/base/build/bin/install
fi
BASELINE_INSTALL=$(realpath "$BASELINE_INSTALL")

cd "$work"
cc -O2 -o spawn "$here/spawn.c"

echo "install:  $INSTALL"
echo "baseline: $BASELINE_INSTALL"
echo "files on: $work ($(stat -f -c %T .)), best of $runs runs"
echo

# 10,000 files of 4 KiB, without and with the log; the logged run of the
# baseline beside it tells what this install's handling of a record costs
# (its lock, its room) beyond the baseline's.
small_files
many_by() {
	local program=$1
	shift
	rm -rf dst log log.lock
	mkdir dst
	(cd src && seconds "$program" "$@" -- f* ../dst)
}
many() {
	many_by "$INSTALL" "$@"
}
# A baseline from before the log has no logged run.
base_logs=
"$BASELINE_INSTALL" -L probe.log -h sha256 /dev/null probe 2>/dev/null && base_logs=yes
rm -f probe.log probe.log.lock probe
plain_s= logged_s= base_logged_s=
for ((round = 0; round < runs; round++)); do
	plain_s=$(min "$(many)" "$plain_s")
	logged_s=$(min "$(many -L ../log -h sha256 -D ..)" "$logged_s")
	[ "$(wc -l <log)" -eq 10000 ]
	[ -z "$base_logs" ] ||
		base_logged_s=$(min "$(many_by "$BASELINE_INSTALL" -L ../log -h sha256 -D ..)" "$base_logged_s")
done
many_ratio=$(ratio "$logged_s" "$plain_s" 3)
judge "$many_ratio <= 1.3"
printf '10,000 files, no log        %8.3f s\n' "$plain_s"
printf '10,000 files, -L -h sha256  %8.3f s    ratio %s (target <= 1.3: %s)\n' \
	"$logged_s" "$many_ratio" "$verdict"
[ -z "$base_logs" ] ||
	printf '  the same, baseline        %8.3f s    this install: %s us a record more\n' \
		"$base_logged_s" "$(awk -v a="$logged_s" -v b="$base_logged_s" 'BEGIN { printf "%.2f", (a - b) * 100 }')"
rm -rf src dst log log.lock
echo

# One file of 256 MiB with its digest, against sha256sum.
head -c 268435456 /dev/urandom >big
cat big >/dev/null
sum_s= install_s=
for ((round = 0; round < runs; round++)); do
	sum_s=$(min "$(seconds sha256sum big)" "$sum_s")
	rm -f big.out log
	install_s=$(min "$(seconds "$INSTALL" -L log -h sha256 big big.out)" "$install_s")
done
want=$(sha256sum big | cut -d' ' -f1)
grep -q "sha256digest=$want\$" log
speed_ratio=$(ratio "$sum_s" "$install_s" 3)
judge "$speed_ratio >= 0.8"
printf 'sha256sum, 256 MiB          %8.3f s    %7.0f MiB/s\n' "$sum_s" "$(awk -v s="$sum_s" 'BEGIN { print 256 / s }')"
printf 'install -h sha256, 256 MiB  %8.3f s    %7.0f MiB/s   speed ratio %s (target >= 0.8: %s)\n' \
	"$install_s" "$(awk -v s="$install_s" 'BEGIN { print 256 / s }')" "$speed_ratio" "$verdict"
rm -f big big.out log
echo

# Start-up without the new options, against the main branch's install.
head -c 1000 /dev/urandom >small
"$INSTALL" small target
base_us= now_us=
for ((round = 0; round < runs; round++)); do
	base_us=$(min "$(./spawn 1000 "$BASELINE_INSTALL" small target)" "$base_us")
	now_us=$(min "$(./spawn 1000 "$INSTALL" small target)" "$now_us")
done
start_ratio=$(ratio "$now_us" "$base_us" 3)
judge "$start_ratio <= 1.05"
printf 'small file, baseline        %8.1f us\n' "$base_us"
printf 'small file, this install    %8.1f us   ratio %s (target <= 1.05: %s)\n' \
	"$now_us" "$start_ratio" "$verdict"

[ "$missed" -eq 0 ] || { echo "$missed target(s) missed" >&2; exit 1; }
