#!/usr/bin/env bats
# The routes of the copy on each kind of file system, shown through traces: a
# clone where the file system shares extents (xfs, btrfs), else a copy inside
# the kernel (ext4, tmpfs), else the loop of reads and writes (between file
# systems, and for a digest, which reads the bytes once). On every route the
# file installed equals the source and its holes stay holes; a clone shares
# the source's extents and takes no space of its own. Nothing is mapped and
# no file system is asked its type for a copy.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
	LOOPDEV=
	FSMNT=
}

teardown() {
	if [ -n "$FSMNT" ]; then
		umount "$FSMNT" 2>/dev/null || umount -l "$FSMNT" 2>/dev/null || true
	fi
	# Only the device this test attached.
	[ -z "$LOOPDEV" ] || losetup -d "$LOOPDEV" || true
	common_teardown
}

# Makes a file system of type $1 on a sparse image of $2 MiB (mkfs's
# smallest: xfs 300, btrfs 120), attached to a loop device and mounted on
# ./$1; skips with the reason where that cannot be done.
fs_image() {
	require_root
	hold_machine_lock device_mounts
	command -v "mkfs.$1" >/dev/null || skip "mkfs.$1 is not installed"
	command -v losetup >/dev/null || skip "losetup (util-linux) is not installed"
	[ -e /dev/loop-control ] || skip "no loop devices: /dev/loop-control is missing"
	truncate -s "$2M" "$1.img"
	"mkfs.$1" -q "$1.img" >mkfs.out 2>&1 || skip "mkfs.$1 failed: $(cat mkfs.out)"
	LOOPDEV=$(losetup -f --show "$TMP/$1.img" 2>err) || skip "no loop device could be attached: $(cat err)"
	mkdir "$1"
	mount "$LOOPDEV" "$1" 2>err || skip "cannot mount the $1 image: $(cat err)"
	FSMNT=$TMP/$1
}

# Runs install under strace, the calls that show the routes in ./trace.
traced_install() {
	traced -e trace=openat,ioctl,copy_file_range,read,write,pread64,mmap,fstatfs -o trace "$INSTALL" "$@"
}

# What the trace shows of the routes: clones tried and done, in-kernel
# copies that moved bytes, loop writes (to a file that install created, the
# metadata log "log" aside).
clones_tried() { grep -c 'FICLONE' trace || true; }
cloned() { grep -qE 'FICLONE, [0-9]+\) = 0' trace; }
copied_in_kernel() { grep -qE '^copy_file_range\(.*\) = [1-9]' trace; }
loop_written() {
	local fd
	for fd in $(grep -v '"log"' trace | sed -nE 's/^openat\(.*O_EXCL.*\) = ([0-9]+)$/\1/p' | sort -u); do
		grep -qE "^write\($fd, " trace && return 0
	done
	return 1
}

# Every positioned read after the exclusive creation of .../t is of the new
# file, through the descriptor that the creation returned.
read_only_new_file() {
	local fd
	fd=$(sed -nE 's/^openat\(.*[/"]t", .*O_EXCL.*\) = ([0-9]+)$/\1/p' trace)
	[ -n "$fd" ] || return 1
	sed -n '/[/"]t", .*O_EXCL/,$p' trace | grep -E '^pread64\(' >preads
	grep -qE "^pread64\($fd, " preads && refute grep -qvE "^pread64\($fd, " preads
}

# The trace shows neither a shared mapping nor a file-system query.
nothing_mapped() {
	refute grep -q MAP_SHARED trace || { echo "mapped: $(grep MAP_SHARED trace)"; return 1; }
	refute grep -q fstatfs trace || { echo "fstatfs asked"; return 1; }
}

# Sources in directory $1: three of 100 KiB, and a sparse one of 64 MiB with
# data at the start, in the middle and at the end.
sources_in() {
	local i
	mkdir -p "$1"
	for i in 1 2 3; do
		head -c 102400 /dev/urandom >"$1/f$i"
	done
	printf 'head' >"$1/sparse"
	printf 'middle' | dd of="$1/sparse" bs=1 seek=$((32 << 20)) conv=notrunc status=none
	truncate -s $((64 << 20)) "$1/sparse"
	printf 'tail' | dd of="$1/sparse" bs=1 seek=$(((64 << 20) - 4)) conv=notrunc status=none
}

# Installs the sources of $1 into $2, with options $3, and checks the route
# the trace shows ($4: clone, kernel or loop), the contents and the holes.
check_route() {
	local from=$1 to=$2 opts=$3 route=$4 f
	rm -rf "$to"
	mkdir -p "$to"
	# shellcheck disable=SC2086
	traced_install $opts "$from"/f1 "$from"/f2 "$from"/f3 "$from"/sparse "$to"
	for f in f1 f2 f3 sparse; do
		cmp "$from/$f" "$to/$f" || { echo "$opts $to/$f differs"; return 1; }
	done
	[ "$(du -k "$to/sparse" | cut -f1)" -lt 1024 ] || { echo "$opts: holes filled: $(du -k "$to/sparse")"; return 1; }
	nothing_mapped
	case $route in
	clone)
		cloned || { echo "$opts: not cloned"; return 1; }
		refute copied_in_kernel
		refute loop_written
		;;
	kernel)
		# The file system refused the first clone: the others are not tried.
		[ "$(clones_tried)" -eq 1 ] || { echo "$opts: $(clones_tried) clones tried"; return 1; }
		copied_in_kernel || { echo "$opts: not copied in the kernel"; return 1; }
		refute loop_written || { echo "$opts: written by the loop"; return 1; }
		;;
	loop)
		refute cloned
		refute copied_in_kernel
		loop_written
		;;
	esac
}

@test "ext4 and tmpfs: a clone is tried once, then every file is copied inside the kernel, with or without -M or -S" {
	require_strace
	local dir opts
	for dir in . tmp; do
		if [ "$dir" = tmp ]; then
			require_root
			scratch_mount tmpfs size=256m tmp
		else
			[ "$(stat -f -c %T .)" = ext2/ext3 ] || { echo "# the test directory is not on ext4" >&3; continue; }
		fi
		sources_in "$dir/src"
		for opts in "" -M; do
			check_route "$dir/src" "$dir/dst" "$opts" kernel
		done
		# The safe route, over old targets.
		check_route "$dir/src" "$dir/dst" "" kernel
		cp -r "$dir/dst" "$dir/again"
		traced_install -S "$dir"/src/f1 "$dir"/src/sparse "$dir/again"
		copied_in_kernel
		cmp "$dir/src/f1" "$dir/again/f1"
		cmp "$dir/src/sparse" "$dir/again/sparse"
		nothing_mapped
	done
}

@test "between two file systems: the clone and the in-kernel copy are refused, the loop copies" {
	require_strace
	require_root
	scratch_mount tmpfs size=256m tmp
	sources_in src
	check_route src tmp/dst "" loop
	grep -qE '^copy_file_range\(.*\) = -1 EXDEV' trace
}

@test "xfs and btrfs: the file is cloned, shares its extents and takes no space, with or without -S" {
	require_strace
	local fs size opts before after
	for fs in xfs:300 btrfs:120; do
		size=${fs#*:}
		fs=${fs%:*}
		fs_image "$fs" "$size"
		sources_in "$fs/src"
		head -c $((32 << 20)) /dev/urandom >"$fs/src/big"
		sync -f "$fs"
		for opts in "" -S; do
			check_route "$fs/src" "$fs/dst" "$opts" clone
			[ -z "$opts" ] || cp "$fs/src/f1" "$fs/dst/big"
			sync -f "$fs"
			before=$(df -k --output=used "$fs" | tail -1)
			# shellcheck disable=SC2086
			traced_install $opts "$fs/src/big" "$fs/dst/big"
			cloned
			cmp "$fs/src/big" "$fs/dst/big"
			sync -f "$fs"
			after=$(df -k --output=used "$fs" | tail -1)
			[ $((after - before)) -lt 16384 ] || { echo "$fs $opts: $((after - before)) KiB used"; return 1; }
			filefrag -v "$fs/dst/big" | grep -q shared || { filefrag -v "$fs/dst/big"; return 1; }
		done
		# A cut by the file-size limit reads as the loop's.
		head -c 200000 /dev/urandom >"$fs/src/s"
		run --separate-stderr bash -c 'trap "" XFSZ; ulimit -f 100; exec "$@"' sh "$INSTALL" "$fs/src/s" "$fs/t"
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: short write to $fs/t: 36864 bytes written, 200000 bytes asked to write" ]
		[ ! -e "$fs/t" ]
		umount "$FSMNT"
		losetup -d "$LOOPDEV"
		FSMNT= LOOPDEV=
	done
}

@test "-h: the digest is of the bytes installed, the source read once: by the loop, or after a clone" {
	require_strace
	local dir want
	dirs=(.)
	if is_root && command -v mkfs.xfs >/dev/null && [ -e /dev/loop-control ]; then
		fs_image xfs 300
		dirs+=(xfs)
	fi
	for dir in "${dirs[@]}"; do
		sources_in "$dir/src"
		for f in f1 sparse; do
			rm -f log "$dir/t"
			traced_install -L log -h sha256 "$dir/src/$f" "$dir/t"
			want=$(sha256sum <"$dir/src/$f" | cut -d' ' -f1)
			grep -q " sha256digest=$want\$" log || { echo "$dir $f: $(cat log), want $want"; return 1; }
			cmp "$dir/src/$f" "$dir/t"
			refute copied_in_kernel || { echo "$dir $f: copied in the kernel, then read again"; return 1; }
			if [ "$dir" = xfs ]; then
				cloned
				refute loop_written
				# The digest reads the clone, which holds the bytes
				# installed, and not the source, which another user
				# may have changed since the clone.
				read_only_new_file || { grep pread64 trace; return 1; }
			else
				loop_written
			fi
		done
	done
}
