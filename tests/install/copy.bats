#!/usr/bin/env bats
# Copying and comparing contents: the mapping and read routes at their size
# limits, with and without -M; replacing a running program; and write
# failures that leave no half-written target behind.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
	PROG_PID=
}

teardown() {
	[ -z "$PROG_PID" ] || kill "$PROG_PID" 2>/dev/null || true
	common_teardown
}

# PID runs the executable at path $2 (read anew at each poll of wait_for).
runs_exe() {
	[ "$(readlink "/proc/$1/exe")" = "$2" ]
}

# The tests below rely on the test directory lying on a local disk file
# system (ext4, xfs, btrfs), where files may be mapped.
require_mappable() {
	case $(stat -f -c %T .) in
	ext2/ext3 | xfs | btrfs) ;;
	*) skip "test directory is not on ext4, xfs or btrfs" ;;
	esac
}

# Runs install under strace, the trace of mmap, read and fstatfs in ./trace.
traced_install() {
	traced -f -e trace=mmap,read,fstatfs -o trace "$INSTALL" "$@"
}

# Whether the trace shows a shared mapping of $1 bytes.
mapped() {
	grep -q "mmap(NULL, $1, PROT_READ, MAP_SHARED, " trace
}

# How many descriptors the trace shows read in chunks of 65536 bytes.
chunk_readers() {
	grep -o 'read([0-9]*, .*, 65536) = ' trace | sed 's/^read(\([0-9]*\),.*/\1/' | sort -u | wc -l
}

@test "copy: 8 MiB through one mapping, one byte more through reads, -M never maps" {
	require_mappable
	require_strace
	head -c 8388609 /dev/urandom >big1
	head -c 8388608 big1 >big0
	for size in 0 1; do
		traced_install "big$size" "t$size"
		cmp "big$size" "t$size"
	done
	# Rows: source, option ("-" for none), whether a mapping is expected.
	while read -r src opt map; do
		[ "$opt" != - ] || opt=
		rm -f t
		# shellcheck disable=SC2086
		traced_install $opt "$src" t
		cmp "$src" t
		size=$(stat -c %s "$src")
		if [ "$map" = yes ]; then
			mapped "$size" || { echo "$src $opt: no mapping"; return 1; }
			[ "$(chunk_readers)" -eq 0 ] || { echo "$src $opt: read"; return 1; }
		else
			! grep -q 'MAP_SHARED' trace || { echo "$src $opt: mapped"; return 1; }
			[ "$(chunk_readers)" -eq 1 ] || { echo "$src $opt: not read"; return 1; }
		fi
		if [ "$opt" = -M ]; then
			! grep -q fstatfs trace || { echo "$src -M: fstatfs called"; return 1; }
		fi
	done <<-'EOF'
		big0 - yes
		big1 - no
		big0 -M no
		big1 -M no
	EOF
}

@test "copy: an empty source gives an empty file by either route" {
	: >empty
	for opt in "" -M; do
		rm -f t
		# shellcheck disable=SC2086
		run "$INSTALL" $opt empty t
		[ "$status" -eq 0 ]
		[ -f t ]
		[ ! -s t ]
	done
}

@test "compare: 16 MiB are compared, one byte more always counts as different" {
	require_mappable
	require_strace
	head -c 16777217 /dev/urandom >s1
	head -c 16777216 s1 >s0
	# Same size as s0, last byte different.
	cp s0 s0x
	printf '\377' | dd of=s0x bs=1 seek=16777215 conv=notrunc status=none
	cmp -s s0 s0x && printf '\376' | dd of=s0x bs=1 seek=16777215 conv=notrunc status=none
	# Rows: source, old target made from, option ("-" for none), kept?,
	# compared through mappings?
	while read -r src old opt kept map; do
		[ "$opt" != - ] || opt=
		rm -f t keep
		cp "$old" t
		ln t keep
		# shellcheck disable=SC2086
		traced_install -C $opt "$src" t
		cmp "$src" t
		if [ "$kept" = kept ]; then
			same_inode t keep || { echo "$src $opt: not kept"; return 1; }
		else
			! same_inode t keep || { echo "$src $opt: kept"; return 1; }
			cmp "$old" keep
		fi
		if [ "$map" = map ]; then
			[ "$(grep -c 'mmap(NULL, 16777216, PROT_READ, MAP_SHARED, ' trace)" -eq 2 ] ||
				{ echo "$src $opt: not compared through mappings"; return 1; }
		else
			! grep -q 'MAP_SHARED' trace || { echo "$src $opt: mapped"; return 1; }
		fi
	done <<-'EOF'
		s0 s0 - kept map
		s0 s0 -M kept nomap
		s0 s0x - new map
		s0 s0x -M new nomap
		s1 s1 - new nomap
		s1 s1 -M new nomap
	EOF
	# Above the limit neither file is read for the comparison, nor when one
	# is a prefix of the other: the only reads are those of the copy.
	for old in s1 s0; do
		cp "$old" t
		traced_install -C -M s1 t
		[ "$(chunk_readers)" -eq 1 ] || { echo "$old: compared"; return 1; }
	done
}

@test "replacing the executable of a running program" {
	cp /bin/sleep prog
	chmod 755 prog
	cp /bin/true new
	for opt in "" -S; do
		cp /bin/sleep prog.run
		mv prog.run prog
		./prog 60 &
		PROG_PID=$!
		wait_for 5 runs_exe "$PROG_PID" "$PWD/prog"
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" $opt new prog
		[ "$status" -eq 0 ] || { echo "$opt: $stderr"; return 1; }
		[ -z "$stderr" ]
		cmp new prog
		kill -0 "$PROG_PID"
		./prog
		kill "$PROG_PID"
		wait "$PROG_PID" || true
		PROG_PID=
	done
}

@test "a full file system: the message, and no half-written target" {
	require_root
	scratch_mount tmpfs size=1m mnt
	head -c 2097152 /dev/urandom >big
	printf 'old\n' >mnt/t
	run --separate-stderr "$INSTALL" big mnt/t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: short write to mnt/t: 1048576 bytes written, 2097152 bytes asked to write" ]
	[ ! -e mnt/t ]
	run --separate-stderr "$INSTALL" -M big mnt/t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: mnt/t: No space left on device" ]
	[ ! -e mnt/t ]
	[ -z "$(ls -A mnt)" ]
}

@test "a write beyond the file-size limit: the message, and no half-written target" {
	head -c 200000 /dev/urandom >s
	# Rows: limit in KiB, option, message. 100 KiB cuts the one write of the
	# mapping route and the second chunk of the read route short; 64 KiB
	# ends exactly after the first chunk, so that the second write fails.
	while IFS='|' read -r limit opt msg; do
		# shellcheck disable=SC2016,SC2086
		run --separate-stderr bash -c 'ulimit -f "$1"; shift; exec "$@"' sh "$limit" "$INSTALL" $opt s t
		[ "$status" -eq 71 ] || { echo "$limit $opt: $status $stderr"; return 1; }
		[ "$stderr" = "install: $msg" ] || { echo "$limit $opt: $stderr"; return 1; }
		[ ! -e t ]
	done <<-'EOF'
		100|-M|short write to t: 36864 bytes written, 200000 bytes asked to write
		64|-M|t: File too large
	EOF
	if [ "$(stat -f -c %T .)" = ext2/ext3 ]; then
		run --separate-stderr bash -c 'ulimit -f 100; exec "$@"' sh "$INSTALL" s t
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: short write to t: 102400 bytes written, 200000 bytes asked to write" ]
		[ ! -e t ]
	fi
}

@test "a source that cannot be read: the message, and the new target removed" {
	[ -r /proc/self/mem ] || skip "no /proc/self/mem"
	run --separate-stderr "$INSTALL" /proc/self/mem t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: /proc/self/mem: Input/output error" ]
	[ ! -e t ]
}

@test "the new target cannot be created: the message names it" {
	printf 'x\n' >s
	run --separate-stderr "$INSTALL" s nodir/t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: nodir/t: No such file or directory" ]
}

@test "closed standard descriptors: progress lines and messages go nowhere, never into a file" {
	printf 'contents\n' >s
	# Standard input and output closed: the source and the target would
	# take them, and the -v line, flushed before the strip program runs,
	# would land in the target.
	local opts
	for opts in -s "-s -S" "-s -C"; do
		# shellcheck disable=SC2086
		STRIPBIN=true "$INSTALL" -v $opts s t <&- >&-
		cmp s t
	done
	# Standard error closed: the message of a failure goes nowhere.
	local rc=0
	"$INSTALL" -v missing t2 2>&- >&- <&- || rc=$?
	[ "$rc" -eq 71 ]
	[ ! -e t2 ]
}

@test "a sparse source keeps its holes and reads back identical" {
	# 64 MiB with data at the start, in the middle and at the end.
	printf 'head' >sparse
	printf 'middle' | dd of=sparse bs=1 seek=$((32 << 20)) conv=notrunc status=none
	truncate -s $((64 << 20)) sparse
	printf 'tail' | dd of=sparse bs=1 seek=$(((64 << 20) - 4)) conv=notrunc status=none
	# And one that ends in a hole; small ones, which would fit a mapping:
	# all hole, and one that starts with a hole.
	printf 'head' >trailing
	truncate -s $((16 << 20)) trailing
	truncate -s $((4 << 20)) allhole
	printf 'end' | dd of=leading bs=1 seek=$((2 << 20)) status=none
	[ "$(du -k sparse | cut -f1)" -lt 1024 ] || skip "the file system here keeps no holes"
	local f opts
	for f in sparse trailing allhole leading; do
		for opts in "" -M -S; do
			rm -f out
			# shellcheck disable=SC2086
			"$INSTALL" $opts "$f" out
			cmp "$f" out
			[ "$(stat -c %s out)" = "$(stat -c %s "$f")" ]
			[ "$(du -k out | cut -f1)" -lt 1024 ] || { echo "$f $opts: $(du -k out)"; return 1; }
		done
	done
}

@test "1000 sources into a directory under a low descriptor limit: each source closed" {
	mkdir src dst pipes
	local i
	for ((i = 1; i <= 1000; i++)); do
		echo "$i" >"src/f$i"
		mkfifo "pipes/f$i"
	done
	# options | directory: new targets, kept ones, replaced ones, and named
	# pipes that -C warns about and leaves alone.
	local row opts dir
	for row in "|dst" "-C|dst" "-S|dst" "-M|dst" "-C|pipes"; do
		IFS='|' read -r opts dir <<<"$row"
		# shellcheck disable=SC2086
		run --separate-stderr bash -c 'ulimit -n 32 && exec "$@"' limited "$INSTALL" $opts src/* "$dir"
		[ "$status" -eq 0 ] || { echo "'$opts' $dir: $status ${stderr##*$'\n'}"; return 1; }
	done
	[ "$(cat dst/f1000)" = 1000 ]
	[ "$(ls dst | wc -l)" -eq 1000 ]
}
