#!/usr/bin/env bash
# Measures install, built in release mode, beside the tools people would use
# instead (cp, rsync -ac, sha256sum, mkdir -p) and beside floors (an empty C
# program; bare C loops that do only the file work, bench/copy_floor.c), all
# in the same run, each figure and its peers measured in turns, round after
# round, so that a change in the machine's load meets them alike. Figures are
# medians of $RUNS rounds (default 5). The status is 1 when a target is
# missed.
#
# On the file system of $BENCH_TMPDIR (ext4 here):
#   - one small file over an old target, 1000 invocations: against the lean
#     floor (lstat, open, fstat, unlink, exclusive create, read, write,
#     fchmod), cp and the empty program; its system calls;
#   - one file of 256 MiB: against cp; with -h sha256 against sha256sum;
#   - 10,000 files of 4 KiB into an empty directory by one invocation:
#     against cp and the floor of a bare loop; system calls per file;
#   - -C over those 10,000 unchanged files: against rsync -ac; system calls;
#   - -C of one equal file of 1, 4 and 16 MiB, through mappings and (-M)
#     through reads: the figures that set where a comparison maps;
#   - install -d of a path 1000 and 2000 directories deep, against mkdir -p.
# As root, also on a tmpfs (against cp and rsync, and against $BASELINE, an
# older install, when given: no figure may be worse), and one file of 1 GiB
# on an xfs and a btrfs image on loop devices, with and without -S (an old
# target there), against cp: the time, and the space the copy takes.
#
# How the routes were chosen, ext4, files in the page cache (medians):
#   copy, 4 KiB: mapping 0.022 ms, in-kernel copy 0.006 ms, loop 0.005 ms;
#   copy, 8 MiB: mapping 4.4 ms, in-kernel copy 3.9 ms, loop 5.2 ms: a copy
#   never maps;
#   compare, 1 MiB: mappings 0.14 ms, reads 0.14 ms; 4 MiB: 0.51 ms against
#   1.2 ms; 16 MiB: 5.0 ms against 5.8 ms: a comparison maps from 4 MiB on.
# The -C figures below measure the same split on each run.
#
# usage: bench/install_bench.sh
# Environment: INSTALL (a built install; else the release build in
# $BUILD_DIR, default build/, is made), BASELINE (an older install to hold
# the tmpfs figures against), BENCH_TMPDIR (default /tmp), RUNS.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
runs=${RUNS:-5}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"

[ -n "${INSTALL:-}" ] || INSTALL=$(release_program install_prog install)
INSTALL=$(realpath "$INSTALL")
[ -z "${BASELINE:-}" ] || BASELINE=$(realpath "$BASELINE")

work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/install-bench.XXXXXX")
mounts=()
loops=()
cleanup() {
	cd /
	local m l
	for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" || true; done
	for l in "${loops[@]}"; do losetup -d "$l" || true; done
	rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

cc -O2 -o empty "$here/empty.c"
cc -O2 -o spawn "$here/spawn.c"
cc -O2 -o floor "$here/copy_floor.c"

# System calls of the command and its children, from strace -c -f.
syscalls() {
	strace -c -f -o calls.txt "$@" >/dev/null
	awk '$NF == "total" { print $4 }' calls.txt
}
have_strace=$(command -v strace || true)

# Seconds of one run of a command with a fresh target: fresh TARGET CMD...
# removes TARGET (a file or a directory) first, and makes it anew as an
# empty directory when it ends in a slash.
fresh() {
	local target=$1
	shift
	rm -rf "$target"
	case $target in */) mkdir "$target" ;; esac
	# The last run's writes go out before this one starts, not during it.
	sync -f .
	seconds "$@"
}

# Space used on the file system of a directory, in KiB, after a sync.
used_kib() {
	sync -f "$1"
	df -k --output=used "$1" | tail -1 | tr -d ' '
}

fstype=$(stat -f -c %T .)
echo "install: $INSTALL"
echo "files on: $work ($fstype), medians of $runs rounds"
[ "$fstype" = ext2/ext3 ] || echo "warning: the targets were set for ext4, this is $fstype"
echo

# One small file over an old target.
head -c 1000 /dev/urandom >small
cp small target
declare -a empty_r=() small_r=() floor_r=() cp_r=() compare_r=()
for ((round = 0; round < runs; round++)); do
	empty_r+=("$(./spawn 1000 ./empty)")
	small_r+=("$(./spawn 1000 "$INSTALL" small target)")
	floor_r+=("$(./spawn 1000 ./floor over small target)")
	cp_r+=("$(./spawn 1000 /bin/cp small target)")
	compare_r+=("$(./spawn 1000 "$INSTALL" -C small target)")
done
empty_us=$(median "${empty_r[@]}")
small_us=$(median "${small_r[@]}")
floor_us=$(median "${floor_r[@]}")
cp_us=$(median "${cp_r[@]}")
compare_us=$(median "${compare_r[@]}")
printf 'empty program start      %8.1f us\n' "$empty_us"
printf 'lean floor over old      %8.1f us   %s x empty\n' "$floor_us" "$(ratio "$floor_us" "$empty_us")"
printf 'cp over old              %8.1f us\n' "$cp_us"
r=$(ratio "$small_us" "$floor_us")
judge "$r <= 1.05"
printf 'install over old         %8.1f us   %s x floor (target <= 1.05: %s)' "$small_us" "$r" "$verdict"
r=$(ratio "$small_us" "$cp_us")
judge "$r <= 0.47"
printf ', %s x cp (target <= 0.47: %s), %s x empty\n' "$r" "$verdict" "$(ratio "$small_us" "$empty_us")"
printf -- '-C, target unchanged     %8.1f us   %s x empty\n' "$compare_us" "$(ratio "$compare_us" "$empty_us")"

if [ -n "$have_strace" ]; then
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
else
	echo "system calls: strace is not installed"
fi
echo

# One file of 256 MiB, and its digest.
head -c 268435456 /dev/urandom >big
cat big >/dev/null
declare -a cpbig_r=() big_r=() sha_r=() digest_r=()
for ((round = 0; round < runs; round++)); do
	cpbig_r+=("$(fresh big.out cp big big.out)")
	big_r+=("$(fresh big.out "$INSTALL" big big.out)")
	sha_r+=("$(seconds sha256sum big)")
	digest_r+=("$(fresh big.out "$INSTALL" -L log -h sha256 big big.out)")
	rm -f log
done
rm -f big.out
cpbig_s=$(median "${cpbig_r[@]}")
big_s=$(median "${big_r[@]}")
sha_s=$(median "${sha_r[@]}")
digest_s=$(median "${digest_r[@]}")
r=$(ratio "$big_s" "$cpbig_s")
judge "$r <= 1.03"
printf 'cp, 256 MiB              %8.4f s\n' "$cpbig_s"
printf 'install, 256 MiB         %8.4f s    %s x cp (target <= 1.03: %s)\n' "$big_s" "$r" "$verdict"
printf 'sha256sum, 256 MiB       %8.4f s\n' "$sha_s"
printf 'install -h sha256        %8.4f s    %s x sha256sum, %s x (sha256sum + cp)\n' "$digest_s" \
	"$(ratio "$digest_s" "$sha_s")" "$(ratio "$digest_s" "$(awk -v a="$sha_s" -v b="$cpbig_s" 'BEGIN { print a + b }')")"
echo

# Comparing one equal file: through mappings, and through reads (-M).
for mib in 1 4 16; do
	head -c $((mib << 20)) big >"eq$mib"
	cp "eq$mib" "eq$mib.t"
	declare -a map_r=() read_r=()
	for ((round = 0; round < runs; round++)); do
		map_r+=("$(./spawn 20 "$INSTALL" -C "eq$mib" "eq$mib.t")")
		read_r+=("$(./spawn 20 "$INSTALL" -C -M "eq$mib" "eq$mib.t")")
	done
	map_us=$(median "${map_r[@]}")
	read_us=$(median "${read_r[@]}")
	printf -- '-C, equal %2d MiB: %s %8.1f us, reads (-M) %8.1f us, %s x\n' "$mib" \
		"$( ((mib >= 4)) && echo mapped || echo 'reads '  )" "$map_us" "$read_us" "$(ratio "$map_us" "$read_us")"
	rm -f "eq$mib" "eq$mib.t"
done
rm -f big
echo

# 10,000 files of 4 KiB into an empty directory, then -C over them.
small_files
declare -a cpmany_r=() many_r=() floormany_r=() rsync_r=() unchanged_r=()
for ((round = 0; round < runs; round++)); do
	cpmany_r+=("$(cd src && fresh ../dst/ cp -- f* ../dst)")
	floormany_r+=("$(cd src && fresh ../dst/ ../floor into f* ../dst)")
	many_r+=("$(cd src && fresh ../dst/ "$INSTALL" -- f* ../dst)")
	rsync_r+=("$(seconds rsync -ac src/ dst/)")
	unchanged_r+=("$(cd src && seconds "$INSTALL" -C -- f* ../dst)")
done
cpmany_s=$(median "${cpmany_r[@]}")
floormany_s=$(median "${floormany_r[@]}")
many_s=$(median "${many_r[@]}")
rsync_s=$(median "${rsync_r[@]}")
unchanged_s=$(median "${unchanged_r[@]}")
printf 'cp, 10,000 files         %8.4f s\n' "$cpmany_s"
printf 'bare loop, 10,000 files  %8.4f s    %s x cp\n' "$floormany_s" "$(ratio "$floormany_s" "$cpmany_s")"
r=$(ratio "$many_s" "$cpmany_s")
judge "$r <= 0.85"
printf 'install, 10,000 files    %8.4f s    %s x cp (target <= 0.85: %s)' "$many_s" "$r" "$verdict"
judge "$many_s <= 1.0"
printf ', %s x the bare loop (target <= 1.0 s: %s)\n' "$(ratio "$many_s" "$floormany_s")" "$verdict"
printf 'rsync -ac, unchanged     %8.4f s\n' "$rsync_s"
r=$(ratio "$unchanged_s" "$rsync_s")
judge "$r <= 0.80"
printf -- '-C, all unchanged        %8.4f s    %s x rsync -ac (target <= 0.80: %s)\n' "$unchanged_s" "$r" "$verdict"
if [ -n "$have_strace" ]; then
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
rm -rf dst
echo

# install -d of deep paths: the time grows with the depth as mkdir -p's does.
deep_path() {
	local i p=d
	for ((i = 1; i < $1; i++)); do
		p+=/d
	done
	printf '%s' "$p"
}
for depth in 1000 2000; do
	path=$(deep_path "$depth")
	declare -a mkdir_r=() deep_r=()
	for ((round = 0; round < runs; round++)); do
		mkdir_r+=("$(fresh d mkdir -p "$path")")
		deep_r+=("$(fresh d "$INSTALL" -d "$path")")
	done
	mkdir_s=$(median "${mkdir_r[@]}")
	install_d_s=$(median "${deep_r[@]}")
	depth_ratio=$(ratio "$install_d_s" "$mkdir_s")
	judge "$depth_ratio <= 1.5"
	printf 'depth %4d: mkdir -p %8.4f s, install -d %8.4f s, ratio %s (target <= 1.5: %s)\n' \
		"$depth" "$mkdir_s" "$install_d_s" "$depth_ratio" "$verdict"
done
rm -rf d
echo

if [ "$(id -u)" -ne 0 ]; then
	echo "tmpfs, xfs and btrfs: skipped, they need root"
else
	# tmpfs: the same small-file and large-file work, against cp and rsync,
	# and against an older install when one is given.
	mkdir tmpfs
	mount -t tmpfs -o size=1g bench-tmpfs tmpfs
	mounts+=("$work/tmpfs")
	mv src tmpfs/src
	head -c 268435456 /dev/urandom >tmpfs/big
	programs=("$INSTALL")
	[ -z "${BASELINE:-}" ] || programs+=("$BASELINE")
	declare -A tm=()
	for ((round = 0; round < runs; round++)); do
		tm[cp_many]+=" $(cd tmpfs/src && fresh ../dst/ cp -- f* ../dst)"
		tm[rsync]+=" $(seconds rsync -ac tmpfs/src/ tmpfs/dst/)"
		tm[cp_big]+=" $(fresh tmpfs/big.out cp tmpfs/big tmpfs/big.out)"
		for i in "${!programs[@]}"; do
			p=${programs[$i]}
			tm[many$i]+=" $(cd tmpfs/src && fresh ../dst/ "$p" -- f* ../dst)"
			tm[unchanged$i]+=" $(cd tmpfs/src && seconds "$p" -C -- f* ../dst)"
			tm[big$i]+=" $(fresh tmpfs/big.out "$p" tmpfs/big tmpfs/big.out)"
		done
	done
	rm -rf tmpfs/big.out tmpfs/dst
	for what in many:cp_many unchanged:rsync big:cp_big; do
		peer=${what#*:}
		what=${what%:*}
		# shellcheck disable=SC2086
		peer_s=$(median ${tm[$peer]})
		# shellcheck disable=SC2086
		now_s=$(median ${tm[${what}0]})
		line=$(printf 'tmpfs %-9s install %8.4f s, %-9s %8.4f s, %s x' "$what" "$now_s" "${peer%_*}" "$peer_s" \
			"$(ratio "$now_s" "$peer_s")")
		if [ -n "${BASELINE:-}" ]; then
			# shellcheck disable=SC2086
			before_s=$(median ${tm[${what}1]})
			r=$(ratio "$now_s" "$before_s")
			# No worse than before, within the spread of one tool against itself.
			judge "$r <= 1.05"
			line+=$(printf '; before %8.4f s, %s x before (target <= 1.05: %s)' "$before_s" "$r" "$verdict")
		fi
		echo "$line"
	done
	mv tmpfs/src src
	rm -f tmpfs/big
	umount tmpfs
	mounts=()
	echo

	# One file of 1 GiB on xfs and on btrfs images: cp clones it; install
	# must come within 3 x cp's time plus 5 ms, and take less than 16 MiB.
	for fs in xfs btrfs; do
		if ! command -v "mkfs.$fs" >/dev/null || [ ! -e /dev/loop-control ]; then
			echo "$fs: skipped, needs mkfs.$fs and loop devices"
			continue
		fi
		truncate -s 3G "$fs.img"
		"mkfs.$fs" -q "$fs.img" >/dev/null 2>&1
		loop=$(losetup -f --show "$work/$fs.img")
		loops+=("$loop")
		mkdir "$fs"
		mount "$loop" "$fs"
		mounts+=("$work/$fs")
		head -c $((1 << 30)) /dev/urandom >"$fs/big"
		declare -a cpfs_r=() direct_r=() safe_r=()
		for ((round = 0; round < runs; round++)); do
			cpfs_r+=("$(fresh "$fs/out" cp "$fs/big" "$fs/out")")
			direct_r+=("$(fresh "$fs/out" "$INSTALL" "$fs/big" "$fs/out")")
			printf 'old\n' >"$fs/out"
			safe_r+=("$(seconds "$INSTALL" -S "$fs/big" "$fs/out")")
		done
		rm -f "$fs/out"
		before=$(used_kib "$fs")
		"$INSTALL" "$fs/big" "$fs/out"
		grown=$(($(used_kib "$fs") - before))
		printf 'old\n' >"$fs/out.s"
		before=$(used_kib "$fs")
		"$INSTALL" -S "$fs/big" "$fs/out.s"
		grown_s=$(($(used_kib "$fs") - before))
		cmp "$fs/big" "$fs/out"
		cmp "$fs/big" "$fs/out.s"
		cpfs_s=$(median "${cpfs_r[@]}")
		direct_s=$(median "${direct_r[@]}")
		safe_s=$(median "${safe_r[@]}")
		printf '%-5s 1 GiB: cp %8.4f s\n' "$fs" "$cpfs_s"
		for route in direct:"$direct_s":"$grown" -S:"$safe_s":"$grown_s"; do
			IFS=: read -r name s kib <<<"$route"
			judge "$s <= 3 * $cpfs_s + 0.005 && $kib < 16384"
			printf '      install %-6s %8.4f s, %s x cp, %6d KiB more used (target <= 3 x cp + 5 ms, < 16 MiB: %s)\n' \
				"$name" "$s" "$(ratio "$s" "$cpfs_s")" "$kib" "$verdict"
		done
		umount "$fs"
		losetup -d "$loop"
		mounts=()
		loops=()
		rm -f "$fs.img"
	done
fi

echo
if ((missed > 0)); then
	echo "targets missed: $missed"
	exit 1
fi
echo "every target met"
