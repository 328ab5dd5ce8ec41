#!/usr/bin/env bats
# eraseblk on a flash (MTD) device. No MTD driver can be loaded here, so a
# preloaded stand-in (tests/faultinject/flashsim.c) presents a file of this
# test as a character device of major 90 with 128 KiB erase blocks, serves
# MEMERASE64 over the file (0xFF over an accepted range) and logs every
# request it receives.

bats_require_minimum_version 1.5.0

load ../lib/common
load ../faultinject/faults

MEMERASE64=0x40104d14
FLASH_SIZE=1048576

setup() {
	common_setup
	[ -n "${FLASHSIM:-}" ] || skip "the flash stand-in (flashsim) was not built"
	FLASH=$TMP/mtd0
	LOG=$TMP/requests
	head -c "$FLASH_SIZE" /dev/urandom >pattern
}

teardown() {
	common_teardown
}

# Runs eraseblk with the arguments, $FLASH presented as a flash device.
on_flash() {
	local runtime
	runtime=$(sanitizer_runtime "$ERASEBLK")
	FLASHSIM_DEVICE=$FLASH FLASHSIM_LOG=$LOG LD_PRELOAD=${runtime:+$runtime:}$FLASHSIM "$ERASEBLK" "$@"
}

# Writes the bytes of $1 with $3 bytes of 0xFF at offset $2 into $4.
erased() {
	local before=$1 offset=$2 count=$3
	{
		head -c "$offset" "$before"
		head -c "$count" /dev/zero | tr '\0' '\377'
		tail -c +$((offset + count + 1)) "$before"
	} >"$4"
}

@test "one MEMERASE64 with the range after the block rule; an accepted one sets exactly it to 0xFF" {
	# offset operand | size operand | start, length and result as the device
	# receives them | offset and size as printed when refused
	erased_as() {
		cp pattern "$FLASH"
		: >"$LOG"
		run --separate-stderr on_flash "$FLASH" erase "$1" "$2"
		[ "$(cat "$LOG")" = "$MEMERASE64 $3 $4 $5" ]
		[ -z "$output" ]
		if [ "$5" = ok ]; then
			[ "$status" -eq 0 ]
			[ -z "$stderr" ]
			erased pattern "$3" "$4" expected
			cmp expected "$FLASH"
		else
			[ "$status" -eq 1 ]
			[ "$stderr" = "eraseblk: ioctl($FLASH, $6): Invalid argument" ]
			cmp pattern "$FLASH"
		fi
	}
	each_row erased_as <<-'EOF'
		0|1|0|131072|ok|
		0x20000|2|131072|262144|ok|
		0X40000|0x20000|262144|131072|ok|
		01400000|1|393216|131072|ok|
		0xe0000|1|917504|131072|ok|
		0|0|0|0|ok|
		0x100|1|256|131072|EINVAL|100, 20000
		0|0x8000|0|32768|EINVAL|0, 8000
		0xe0000|2|917504|262144|EINVAL|e0000, 40000
		0x100000|0|1048576|0|EINVAL|100000, 0
		-1|1|18446744073709551615|131072|EINVAL|ffffffffffffffff, 20000
		0|32767|0|4294836224|EINVAL|0, fffe0000
	EOF
}

@test "the request follows what the device is: a regular file beside the flash device gets ERASE_REQUEST" {
	cp pattern "$FLASH"
	: >plain
	: >"$LOG"
	run --separate-stderr on_flash "$TMP/plain" erase 0 1
	[ "$status" -eq 1 ]
	[ "$stderr" = "eraseblk: ioctl($TMP/plain, 0, 20000): Inappropriate ioctl for device" ]
	[ ! -s "$LOG" ]
	# A wrong command line sends the flash device nothing.
	run on_flash "$FLASH" erase 0 1m
	[ "$status" -eq 1 ]
	[ ! -s "$LOG" ]
	cmp pattern "$FLASH"
}
