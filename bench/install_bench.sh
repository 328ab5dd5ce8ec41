#!/usr/bin/env bash
# shellcheck disable=SC2016 # in_turns takes its commands as text, expanded as they run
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
#     fchmod), cp and the empty program; its system calls, and those of
#     one symbolic link installed over an old one;
#   - one file of 256 MiB: against cp; with -h sha256 against sha256sum;
#   - 10,000 files of 4 KiB into an empty directory by one invocation:
#     against cp and the floor of a loop of the same calls (the bare loop
#     that also looks at each source's name, as install must, so that a
#     device named as a source is never opened), the bare loop beside;
#     system calls per file;
#   - -C over those 10,000 unchanged files: against rsync -ac; system calls;
#   - -C of one equal file of 1, 4 and 16 MiB, by reads: against cmp;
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
#   compare, equal files: mapped 4 MiB 1.41 ms, 16 MiB 4.11 ms; read
#   1.35 ms and 3.83 ms: a comparison never maps either (and a mapping of a
#   file truncated meanwhile ends the run with SIGBUS).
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

# in_turns NAME COMMAND [NAME COMMAND ...]: runs each command (shell text
# that prints one number) once a round for $runs rounds, in turns, the order
# reversed every other round so that none always comes first, and sets
# med[NAME] to the median of each command's numbers.
declare -A med=()
in_turns() {
	local -a names=() cmds=()
	while (($# >= 2)); do
		names+=("$1")
		cmds+=("$2")
		shift 2
	done
	local -A all=()
	local round k i n=${#names[@]}
	for ((round = 0; round < runs; round++)); do
		for ((k = 0; k < n; k++)); do
			i=$((round % 2 ? n - 1 - k : k))
			all[${names[$i]}]+=" $(eval "${cmds[$i]}")"
		done
	done
	for i in "${names[@]}"; do
		# shellcheck disable=SC2086
		med[$i]=$(median ${all[$i]})
	done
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
in_turns empty './spawn 1000 ./empty' \
	small './spawn 1000 "$INSTALL" small target' \
	floor './spawn 1000 ./floor over small target' \
	cp './spawn 1000 /bin/cp small target' \
	compare './spawn 1000 "$INSTALL" -C small target'
empty_us=${med[empty]} small_us=${med[small]} floor_us=${med[floor]} cp_us=${med[cp]} compare_us=${med[compare]}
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
	ln -s small link
	symbolic_calls=$(syscalls "$INSTALL" -l s small link)
	relative_calls=$(syscalls "$INSTALL" -l r small link)
	echo "  links onto an old link: -l s $symbolic_calls, -l r $relative_calls"
	rm -f link
else
	echo "system calls: strace is not installed"
fi
echo

# One file of 256 MiB, and its digest.
head -c 268435456 /dev/urandom >big
cat big >/dev/null
in_turns cp 'fresh big.out cp big big.out' \
	install 'fresh big.out "$INSTALL" big big.out' \
	sha 'seconds sha256sum big' \
	digest 'fresh big.out "$INSTALL" -L log -h sha256 big big.out; rm -f log'
rm -f big.out
cpbig_s=${med[cp]} big_s=${med[install]} sha_s=${med[sha]} digest_s=${med[digest]}
r=$(ratio "$big_s" "$cpbig_s")
judge "$r <= 1.03"
printf 'cp, 256 MiB              %8.4f s\n' "$cpbig_s"
printf 'install, 256 MiB         %8.4f s    %s x cp (target <= 1.03: %s)\n' "$big_s" "$r" "$verdict"
printf 'sha256sum, 256 MiB       %8.4f s\n' "$sha_s"
printf 'install -h sha256        %8.4f s    %s x sha256sum, %s x (sha256sum + cp)\n' "$digest_s" \
	"$(ratio "$digest_s" "$sha_s")" "$(ratio "$digest_s" "$(awk -v a="$sha_s" -v b="$cpbig_s" 'BEGIN { print a + b }')")"
echo

# Comparing one equal file, by reads, beside cmp reading the same two files.
cmp_prog=$(command -v cmp)
for mib in 1 4 16; do
	head -c $((mib << 20)) big >"eq$mib"
	cp "eq$mib" "eq$mib.t"
	in_turns install "./spawn 20 \"\$INSTALL\" -C eq$mib eq$mib.t" cmp "./spawn 20 $cmp_prog eq$mib eq$mib.t"
	install_us=${med[install]} cmp_us=${med[cmp]}
	printf -- '-C, equal %2d MiB: %8.1f us, cmp %8.1f us, %s x cmp\n' "$mib" "$install_us" "$cmp_us" \
		"$(ratio "$install_us" "$cmp_us")"
	rm -f "eq$mib" "eq$mib.t"
done
rm -f big
echo

# 10,000 files of 4 KiB into an empty directory, then -C over them.
small_files
in_turns cp '(cd src && fresh ../dst/ cp -- f* ../dst)' \
	floor '(cd src && fresh ../dst/ ../floor into f* ../dst)' \
	looked '(cd src && fresh ../dst/ ../floor into-looked f* ../dst)' \
	install '(cd src && fresh ../dst/ "$INSTALL" -- f* ../dst)'
cpmany_s=${med[cp]} floormany_s=${med[floor]} looked_s=${med[looked]} many_s=${med[install]}
# Over equal files: the modes and times the same for both tools (rsync -a
# sets the times, install the mode 0755), so that neither changes any.
chmod 755 src/f*
(cd src && "$INSTALL" -- f* ../dst)
rsync -ac src/ dst/
in_turns rsync 'seconds rsync -ac src/ dst/' \
	unchanged '(cd src && seconds "$INSTALL" -C -- f* ../dst)'
rsync_s=${med[rsync]} unchanged_s=${med[unchanged]}
printf 'cp, 10,000 files         %8.4f s\n' "$cpmany_s"
printf 'bare loop, 10,000 files  %8.4f s    %s x cp\n' "$floormany_s" "$(ratio "$floormany_s" "$cpmany_s")"
printf 'the same, names looked at %7.4f s    %s x cp\n' "$looked_s" "$(ratio "$looked_s" "$cpmany_s")"
r=$(ratio "$many_s" "$cpmany_s")
judge "$r <= 0.85"
printf 'install, 10,000 files    %8.4f s    %s x cp (target <= 0.85: %s)' "$many_s" "$r" "$verdict"
judge "$many_s <= 1.0"
printf ' (target <= 1.0 s: %s)' "$verdict"
r=$(ratio "$many_s" "$looked_s")
judge "$r <= 1.02"
printf ', %s x the loop of the same calls (target <= 1.02: %s)' "$r" "$verdict"
printf ', %s x the bare loop\n' "$(ratio "$many_s" "$floormany_s")"
printf 'rsync -ac, unchanged     %8.4f s\n' "$rsync_s"
r=$(ratio "$unchanged_s" "$rsync_s")
judge "$r <= 0.80"
printf -- '-C, all unchanged        %8.4f s    %s x rsync -ac (target <= 0.80: %s)\n' "$unchanged_s" "$r" "$verdict"
if [ -n "$have_strace" ]; then
	rm -rf dst
	mkdir dst
	many_calls=$(cd src && syscalls "$INSTALL" -- f* ../dst)
	per_file=$(awk -v c="$many_calls" 'BEGIN { printf "%.2f", c / 10000 }')
	judge "$per_file <= 7"
	printf 'system calls             %8d      %s per file (target <= 7: %s)\n' \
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
	in_turns mkdir 'fresh d mkdir -p "$path"' install 'fresh d "$INSTALL" -d "$path"'
	mkdir_s=${med[mkdir]} install_d_s=${med[install]}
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
	mkdir tmpfs/dst
	(cd tmpfs/src && "$INSTALL" -- f* ../dst)
	rsync -ac tmpfs/src/ tmpfs/dst/
	turns=(cp_many '(cd tmpfs/src && fresh ../dst/ cp -- f* ../dst)'
		rsync 'seconds rsync -ac tmpfs/src/ tmpfs/dst/'
		cp_big 'fresh tmpfs/big.out cp tmpfs/big tmpfs/big.out')
	for i in "${!programs[@]}"; do
		turns+=("many$i" "(cd tmpfs/src && fresh ../dst/ \"\${programs[$i]}\" -- f* ../dst)"
			"unchanged$i" "(cd tmpfs/src && seconds \"\${programs[$i]}\" -C -- f* ../dst)"
			"big$i" "fresh tmpfs/big.out \"\${programs[$i]}\" tmpfs/big tmpfs/big.out")
	done
	in_turns "${turns[@]}"
	rm -rf tmpfs/big.out tmpfs/dst
	for what in many:cp_many unchanged:rsync big:cp_big; do
		peer=${what#*:}
		what=${what%:*}
		peer_s=${med[$peer]}
		now_s=${med[${what}0]}
		line=$(printf 'tmpfs %-9s install %8.4f s, %-9s %8.4f s, %s x' "$what" "$now_s" "${peer%_*}" "$peer_s" \
			"$(ratio "$now_s" "$peer_s")")
		if [ -n "${BASELINE:-}" ]; then
			before_s=${med[${what}1]}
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
		in_turns cp 'fresh "$fs/out" cp "$fs/big" "$fs/out"' \
			direct 'fresh "$fs/out" "$INSTALL" "$fs/big" "$fs/out"' \
			safe 'rm -f "$fs/out"; printf "old\n" >"$fs/out"; seconds "$INSTALL" -S "$fs/big" "$fs/out"'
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
		cpfs_s=${med[cp]} direct_s=${med[direct]} safe_s=${med[safe]}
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
