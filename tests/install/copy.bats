#!/usr/bin/env bats
# Copying and comparing contents: the comparison's routes at its size limit,
# with and without -M; replacing a running program; and write failures that
# leave no half-written target behind. The copy's routes on each kind of
# file system: routes.bats.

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

# Runs install under strace, the trace of mmap and the reads in ./trace.
traced_install() {
	traced -f -e trace=mmap,read,pread64 -o trace "$INSTALL" "$@"
}

# Whether the trace shows reads of 65536 bytes (a comparison's chunks).
chunks_read() {
	grep -qE 'read(64)?\([0-9]+, .*, 65536(, [0-9]+)?\) = ' trace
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
	require_strace
	head -c 16777217 /dev/urandom >s1
	head -c 16777216 s1 >s0
	# Same size as s0, last byte different.
	cp s0 s0x
	printf '\377' | dd of=s0x bs=1 seek=16777215 conv=notrunc status=none
	cmp -s s0 s0x && printf '\376' | dd of=s0x bs=1 seek=16777215 conv=notrunc status=none
	# Rows: source | old target made from | option | kept or new.
	# No row maps a file: the comparison reads, with -M or without.
	compared() {
		rm -f t keep
		cp "$2" t
		ln t keep
		# shellcheck disable=SC2086
		traced_install -C $3 "$1" t
		cmp "$1" t
		if [ "$4" = kept ]; then
			same_inode t keep
		else
			refute same_inode t keep
			cmp "$2" keep
		fi
		refute grep -q 'MAP_SHARED' trace
	}
	each_row compared <<-'EOF'
		s0|s0||kept
		s0|s0|-M|kept
		s0|s0x||new
		s0|s0x|-M|new
		s1|s1||new
		s1|s1|-M|new
	EOF
	# Above the limit neither file is read for the comparison, nor when one
	# is a prefix of the other; the copy reads nothing itself.
	for old in s1 s0; do
		cp "$old" t
		traced_install -C -M s1 t
		refute chunks_read || { echo "$old: compared"; return 1; }
	done
	# Below the mapping size, both files are read in chunks, never mapped.
	head -c 4194303 s0 >m
	cp m t
	traced_install -C m t
	chunks_read
	refute grep -q MAP_SHARED trace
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
	# 1 MiB fits exactly 16 chunks: the 17th write fails.
	local opt want
	for opt in "" -M -S; do
		printf 'old\n' >mnt/t
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" $opt big mnt/t
		[ "$status" -eq 71 ]
		if [ "$opt" = -S ]; then
			# The old target holds one page of the 256.
			want='install: short write to mnt/INS@????: 61440 bytes written, 2097152 bytes asked to write'
			# shellcheck disable=SC2053
			[[ $stderr == $want ]]
			[ "$(cat mnt/t)" = old ]
			rm mnt/t
			[ -z "$(ls -A mnt)" ]
		else
			[ "$stderr" = "install: mnt/t: No space left on device" ]
			[ ! -e mnt/t ]
		fi
	done
	[ -z "$(ls -A mnt)" ]
}

@test "a write beyond the file-size limit: the message, and no half-written target" {
	head -c 200000 /dev/urandom >s
	# Rows: limit in KiB, option, message. Every route reports the cut as
	# the loop of 65536-byte chunks does: 100 KiB cuts the second chunk
	# short; 64 KiB ends exactly after the first, so that the second write
	# fails.
	cut_short() {
		# shellcheck disable=SC2016,SC2086
		run --separate-stderr bash -c 'ulimit -f "$1"; shift; exec "$@"' sh "$1" "$INSTALL" $2 s t
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: $3" ]
		[ ! -e t ]
	}
	each_row cut_short <<-'EOF'
		100||short write to t: 36864 bytes written, 200000 bytes asked to write
		100|-M|short write to t: 36864 bytes written, 200000 bytes asked to write
		64||t: File too large
		64|-M|t: File too large
	EOF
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

# Rows: options, target operand, the fchmod and fchown calls expected.
attribute_calls() {
	rm -rf t d
	mkdir d
	# shellcheck disable=SC2086
	traced -f -e trace=fchmod,fchown -o trace "$INSTALL" $1 s "$2"
	[ "$(grep -c '^[0-9]* *fchmod(' trace)" = "$3" ]
	[ "$(grep -c '^[0-9]* *fchown(' trace)" = "$4" ]
}

@test "a mode that the new file has already is not set again; an owner only when asked" {
	require_strace
	umask 022
	printf 'data\n' >s
	each_row attribute_calls <<-EOF
		-m 600|t|0|0
		-m 600|d/|0|0
		|d/|1|0
		-m 644|d/|1|0
		-g $(id -g)|d/|1|0
		-m 600 -o $(id -u)|d/|0|0
	EOF
}
