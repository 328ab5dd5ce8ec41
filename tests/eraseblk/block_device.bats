#!/usr/bin/env bats
# eraseblk on a block device: a loop device over a file of this test. The
# request is a discard of the range, which a loop device over a file reads
# back as zeros; the kernel refuses a misaligned range or one past the end,
# and a device in use is not opened at all.

bats_require_minimum_version 1.5.0

load ../lib/common

DEV_SIZE=4194304

setup() {
	common_setup
	require_root
	hold_machine_lock device_mounts
	command -v losetup >/dev/null || skip "losetup (util-linux) not installed"
	[ -e /dev/loop-control ] || skip "no loop devices: /dev/loop-control is missing"
	head -c "$DEV_SIZE" /dev/urandom >pattern
	cp pattern img
	LOOP=$(losetup -f --show "$TMP/img" 2>err) || skip "no loop device could be attached: $(cat err)"
	local max
	max=$(cat "/sys/block/${LOOP#/dev/}/queue/discard_max_bytes" 2>/dev/null || echo 0)
	[ "$max" -gt 0 ] || skip "loop devices over files in $TMP cannot discard here"
}

teardown() {
	if [ -n "${MNT:-}" ] && mountpoint -q "$MNT"; then
		umount "$MNT" || true
	fi
	# Only the device this test attached.
	[ -z "${LOOP:-}" ] || losetup -d "$LOOP" || true
	common_teardown
}

# Writes the bytes of $1 with $3 zero bytes at offset $2 into $4.
zeroed() {
	local before=$1 offset=$2 count=$3
	{
		head -c "$offset" "$before"
		head -c "$count" /dev/zero
		tail -c +$((offset + count + 1)) "$before"
	} >"$4"
}

@test "a discard reads back as zeros over exactly its range, through either form of the name" {
	cp pattern expected
	# device form | offset | size operand | bytes discarded
	discarded() {
		local device=$LOOP
		[ "$1" = path ] || device=${LOOP#/dev/}
		run --separate-stderr "$ERASEBLK" "$device" erase "$2" "$3"
		[ "$status" -eq 0 ]
		[ -z "$output" ]
		[ -z "$stderr" ]
		cp expected before
		zeroed before $(($2)) "$4" expected
		cmp expected "$LOOP"
	}
	each_row discarded <<-EOF
		name|0|1|131072
		path|0x30200|0x8200|33280
		name|$((DEV_SIZE - 262144))|2|262144
		path|0x100000|32768|32768
	EOF
}

@test "a misaligned range or one past the end is refused as the kernel answers, nothing changed" {
	# offset operand | size operand | offset and size as printed
	refused() {
		run --separate-stderr "$ERASEBLK" "$LOOP" erase "$1" "$2"
		[ "$status" -eq 1 ]
		[ -z "$output" ]
		[ "$stderr" = "eraseblk: ioctl($LOOP, $3): Invalid argument" ]
	}
	each_row refused <<-'EOF'
		0x101|0x10000|101, 10000
		0|0x8001|0, 8001
		0x3e0200|1|3e0200, 20000
		0x400000|1|400000, 20000
		-1|1|ffffffffffffffff, 20000
		0|32767|0, fffe0000
	EOF
	cmp pattern "$LOOP"
}

@test "the device is opened exclusively and gets one discard with {offset, size}" {
	require_strace
	traced -o trace -e trace=openat,ioctl "$ERASEBLK" "$LOOP" erase 0x10000 1
	local fd
	fd=$(sed -n "s|^openat(AT_FDCWD, \"$LOOP\", O_RDWR\|O_EXCL) = \([0-9]*\)$|\1|p" trace)
	[ -n "$fd" ] || { cat trace; return 1; }
	run grep "^ioctl($fd," trace
	[ "${#lines[@]}" -eq 1 ] || { cat trace; return 1; }
	[[ ${lines[0]} =~ ^ioctl\($fd,\ BLKDISCARD,\ \[65536,\ 131072\]\)\ +=\ 0$ ]] || { cat trace; return 1; }
}

@test "a mounted device is refused as busy and its file system stays intact" {
	command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 (e2fsprogs) not installed"
	mkfs.ext4 -q -F "$LOOP" >/dev/null 2>&1 || skip "mkfs.ext4 failed on $LOOP"
	mkdir mnt
	mount -t ext4 "$LOOP" mnt 2>/dev/null || skip "an ext4 file system cannot be mounted here"
	MNT=$TMP/mnt
	printf 'still here\n' >mnt/file
	sync
	local device
	for device in "$LOOP" "${LOOP#/dev/}"; do
		run --separate-stderr "$ERASEBLK" "$device" erase 0 1
		[ "$status" -eq 1 ] && [ -z "$output" ]
		[ "$stderr" = "eraseblk: unable to open device -- $LOOP: Device or resource busy" ]
	done
	umount mnt
	# Mounted again as it was (read-write): a mount namespace that another
	# test made meanwhile holds a copy of the first mount, and the kernel
	# refuses to mount its file system read-only beside it.
	mount -t ext4 "$LOOP" mnt
	[ "$(cat mnt/file)" = "still here" ]
}
