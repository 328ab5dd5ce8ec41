#!/usr/bin/env bash
# Measures install, built in release mode, each figure beside a floor taken
# in the same run:
#   - one small file, 1000 invocations, against an empty C program started
#     the same way (posix_spawn and wait, one after another);
#   - -C on an unchanged target, the same way;
#   - the system calls of one small-file install (strace -c -f), and of
#     one symbolic link installed over an old one;
#   - one file of 256 MiB, against dd bs=64k;
#   - 10,000 files of 4 KiB installed into a directory by one invocation:
#     the time in all and the system calls per file, also for -C over the
#     unchanged files;
#   - install -d of a path 1000 and 2000 directories deep, against mkdir -p.
# Each timing is the best of $RUNS runs (default 3); a figure and its floor
# are measured in turns. The status is 1 when a target is missed.
#
# usage: bench/install_bench.sh
# Environment: INSTALL (a built install; else the release build in
# $BUILD_DIR, default build/, is made), BENCH_TMPDIR (where the files go,
# default /tmp), RUNS.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
runs=${RUNS:-3}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

[ -n "${INSTALL:-}" ] || INSTALL=$(release_program install_prog install)
INSTALL=$(realpath "$INSTALL")

work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/install-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cc -O2 -o empty "$here/empty.c"
cc -O2 -o spawn "$here/spawn.c"

# The smallest of the numbers that $runs runs of the command print.
best() {
	local i m=
	for ((i = 0; i < runs; i++)); do
		m=$(min "$("$@")" "$m")
	done
	printf '%s\n' "$m"
}

# System calls of the command and its children, from strace -c -f.
syscalls() {
	strace -c -f -o calls.txt "$@" >/dev/null
	awk '$NF == "total" { print $4 }' calls.txt
}

fstype=$(stat -f -c %T .)
echo "install: $INSTALL"
echo "files on: $work ($fstype), best of $runs runs"
echo

# Small file. The three are measured in turns, round after round, so that a
# change in the machine's load meets all of them alike.
head -c 1000 /dev/urandom >small
"$INSTALL" small target
empty_us= small_us= compare_us=
for ((round = 0; round < runs; round++)); do
	empty_us=$(min "$(./spawn 1000 ./empty)" "$empty_us")
	small_us=$(min "$(./spawn 1000 "$INSTALL" small target)" "$small_us")
	compare_us=$(min "$(./spawn 1000 "$INSTALL" -C small target)" "$compare_us")
done
small_ratio=$(ratio "$small_us" "$empty_us")
compare_ratio=$(ratio "$compare_us" "$empty_us")
printf 'empty program start      %8.1f us\n' "$empty_us"
judge "$small_ratio <= 1.10"
printf 'small file install       %8.1f us   ratio %s (target <= 1.10: %s)\n' \
	"$small_us" "$small_ratio" "$verdict"
printf -- '-C, target unchanged     %8.1f us   ratio %s\n' "$compare_us" "$compare_ratio"

if command -v strace >/dev/null; then
	empty_calls=$(syscalls ./empty)
	rm -f target
	new_calls=$(syscalls "$INSTALL" small target)
	small_calls=$(syscalls "$INSTALL" small target)
	mode_calls=$(syscalls "$INSTALL" -m 644 small target)
	compare_calls=$(syscalls "$INSTALL" -C small target)
	judge "$small_calls <= 43"
	echo "system calls (onto an old target: target <= 43: $verdict):"
	echo "  empty program $empty_calls; small file onto a new target $new_calls, onto an old one $small_calls,"
	echo "  the same with -m 644 $mode_calls; -C, target unchanged $compare_calls"
	ln -s small link
	symbolic_calls=$(syscalls "$INSTALL" -l s small link)
	relative_calls=$(syscalls "$INSTALL" -l r small link)
	echo "  links onto an old link: -l s $symbolic_calls, -l r $relative_calls"
	rm -f link
else
	echo "system calls: strace is not installed"
fi
echo

# One large file.
head -c 268435456 /dev/urandom >big
cat big >/dev/null
large() {
	rm -f big.out
	seconds "$@"
}
dd_s= install_s=
for ((round = 0; round < runs; round++)); do
	dd_s=$(min "$(large dd if=big of=big.out bs=64k status=none)" "$dd_s")
	install_s=$(min "$(large "$INSTALL" big big.out)" "$install_s")
done
rm -f big.out
speed_ratio=$(ratio "$dd_s" "$install_s")
judge "$speed_ratio >= 0.9"
printf 'dd bs=64k, 256 MiB       %8.3f s    %7.0f MiB/s\n' "$dd_s" "$(awk -v s="$dd_s" 'BEGIN { print 256 / s }')"
printf 'install, 256 MiB         %8.3f s    %7.0f MiB/s   speed ratio %s (target >= 0.9: %s)\n' \
	"$install_s" "$(awk -v s="$install_s" 'BEGIN { print 256 / s }')" "$speed_ratio" "$verdict"
rm -f big
echo

# 10,000 files of 4 KiB into one directory.
small_files
many() {
	rm -rf dst
	mkdir dst
	(cd src && seconds "$INSTALL" -- f* ../dst)
}
many_s=$(best many)
judge "$many_s <= 1.0"
printf '10,000 files of 4 KiB    %8.3f s    (target <= 1.0 s on ext4: %s)\n' "$many_s" "$verdict"
if command -v strace >/dev/null; then
	rm -rf dst
	mkdir dst
	many_calls=$(cd src && syscalls "$INSTALL" -- f* ../dst)
	per_file=$(awk -v c="$many_calls" 'BEGIN { printf "%.2f", c / 10000 }')
	judge "$per_file <= 10"
	printf 'system calls             %8d      %s per file (target <= 10: %s)\n' \
		"$many_calls" "$per_file" "$verdict"
	unchanged_calls=$(cd src && syscalls "$INSTALL" -C -- f* ../dst)
	per_file=$(awk -v c="$unchanged_calls" 'BEGIN { printf "%.2f", c / 10000 }')
	judge "$per_file <= 9"
	printf -- '-C, all unchanged        %8d      %s per file (target <= 9: %s)\n' \
		"$unchanged_calls" "$per_file" "$verdict"
fi
echo

# install -d of deep paths: the time grows with the depth as mkdir -p's does.
deep_path() {
	local i p=d
	for ((i = 1; i < $1; i++)); do
		p+=/d
	done
	printf '%s' "$p"
}
deep() {
	rm -rf d
	seconds "$@"
}
for depth in 1000 2000; do
	path=$(deep_path "$depth")
	mkdir_s= install_d_s=
	for ((round = 0; round < runs; round++)); do
		mkdir_s=$(min "$(deep mkdir -p "$path")" "$mkdir_s")
		install_d_s=$(min "$(deep "$INSTALL" -d "$path")" "$install_d_s")
	done
	depth_ratio=$(ratio "$install_d_s" "$mkdir_s")
	judge "$depth_ratio <= 1.5"
	printf 'depth %4d: mkdir -p %8.4f s, install -d %8.4f s, ratio %s (target <= 1.5: %s)\n' \
		"$depth" "$mkdir_s" "$install_d_s" "$depth_ratio" "$verdict"
done
rm -rf d

echo
if ((missed > 0)); then
	echo "targets missed: $missed"
	exit 1
fi
echo "every target met"
