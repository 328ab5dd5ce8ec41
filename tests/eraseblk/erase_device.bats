#!/usr/bin/env bats
# eraseblk against a simulated erasable device (erasedev, a FUSE file system
# mounted for each test): the request as the driver receives it, a refused
# request, and an erase that reads back as 0xFF over exactly its range.

bats_require_minimum_version 1.5.0

load ../lib/common
load ../erasedev/mount

REQUEST=0x40104901
DEV_SIZE=4194304

setup() {
	common_setup
	mount_erasedev "$DEV_SIZE"
}

teardown() {
	[ -z "${DEV_LINK:-}" ] || rm -f "$DEV_LINK"
	unmount_erasedev
	common_teardown
}

# Runs eraseblk erase $2 $3 on the device named $1 and expects the driver to
# have received exactly one request, "offset size result" as in $4; status 0
# and no output when the driver accepts, else status 1 and the message.
expect_request() {
	local device=$1 offset=$2 size=$3 want=$4 rc=0
	: >"$DEVLOG"
	"$ERASEBLK" "$device" erase "$offset" "$size" >out 2>err || rc=$?
	local got
	got=$(cat "$DEVLOG")
	[ "$got" = "$REQUEST $want" ] ||
		{ printf 'erase [%s] [%s]: driver got [%s], want [%s]\n' "$offset" "$size" "$got" "$REQUEST $want"; return 1; }
	[ ! -s out ] || { echo "stdout: $(cat out)"; return 1; }
	if [[ $want == *" ok" ]]; then
		[ "$rc" -eq 0 ] && [ ! -s err ] || { echo "erase [$offset] [$size]: status $rc: $(cat err)"; return 1; }
	else
		[ "$rc" -eq 1 ] || { echo "erase [$offset] [$size]: status $rc"; return 1; }
		grep -q '^eraseblk: ioctl(.*: Invalid argument$' err || { cat err; return 1; }
	fi
}

@test "the block rule, as the driver receives the size" {
	# size operand | size received | driver's result
	sized() { expect_request "$DEV" 0 "$1" "0 $2 $3"; }
	each_row sized <<-'EOF'
		0|0|ok
		1|131072|ok
		2|262144|ok
		32767|4294836224|EINVAL
		0x7fff|4294836224|EINVAL
		32768|32768|ok
		0x8000|32768|ok
		32769|32769|ok
		-1|18446744073709551615|EINVAL
		|0|ok
	EOF
}

@test "offsets in decimal, hexadecimal and octal, as the driver receives them" {
	# offset operand | offset received | driver's result (size 0x8000 bytes)
	placed() { expect_request "$DEV" "$1" 0x8000 "$2 32768 $3"; }
	each_row placed <<-'EOF'
		65536|65536|ok
		0x10000|65536|ok
		0X1aB|427|ok
		0200000|65536|ok
		0|0|ok
		  +4096|4096|ok
		|0|ok
		4161536|4161536|ok
		4161537|4161537|EINVAL
		-1|-1|EINVAL
		99999999999999999999|9223372036854775807|EINVAL
		-99999999999999999999|-9223372036854775808|EINVAL
	EOF
}

@test "a wrong command line sends no request" {
	local args
	while IFS= read -r args; do
		# shellcheck disable=SC2086
		"$ERASEBLK" "$DEV" $args 2>/dev/null && { echo "args '$args' succeeded"; return 1; }
	done <<-'EOF'

		erase
		Erase 0 1
		erase 0
		erase 0 1 2
		erase 12k 1
		erase 0 1m
		erase 08 1
		erase 0 0x
	EOF
	[ ! -s "$DEVLOG" ] || { cat "$DEVLOG"; return 1; }
}

@test "a refused request is reported with the path, offset, size and error" {
	run --separate-stderr "$ERASEBLK" "$DEV" erase -1 1
	[ "$status" -eq 1 ]
	[ -z "$output" ]
	[ "$stderr" = "eraseblk: ioctl($DEV, ffffffffffffffff, 20000): Invalid argument" ]
	# Past the end by one byte: the last block, one byte further on.
	run --separate-stderr "$ERASEBLK" "$DEV" erase 0x3e0001 1
	[ "$status" -eq 1 ]
	[ "$stderr" = "eraseblk: ioctl($DEV, 3e0001, 20000): Invalid argument" ]
	[ "$(cat "$DEVLOG")" = "$REQUEST -1 131072 EINVAL
$REQUEST 4063233 131072 EINVAL" ]
}

# Writes the device's bytes with $3 bytes of 0xFF at offset $2 into $4,
# from the copy $1 taken before the erase.
expected_after_erase() {
	local before=$1 offset=$2 count=$3
	{
		head -c "$offset" "$before"
		head -c "$count" /dev/zero | tr '\0' '\377'
		tail -c +$((offset + count + 1)) "$before"
	} >"$4"
}

@test "an erase sets exactly the range to 0xFF and leaves the bytes around it" {
	head -c "$DEV_SIZE" /dev/urandom >random
	dd if=random of="$DEV" bs=65536 conv=notrunc status=none
	cmp random "$DEV"

	# Bytes: 0x10000 bytes at an odd offset.
	"$ERASEBLK" "$DEV" erase 0x30001 0x10000
	expected_after_erase random $((0x30001)) 65536 expected
	cmp expected "$DEV"

	# Blocks: two blocks of 131072 bytes, the last one ending at the end.
	cp expected before
	"$ERASEBLK" "$DEV" erase $((DEV_SIZE - 262144)) 2
	expected_after_erase before $((DEV_SIZE - 262144)) 262144 expected
	cmp expected "$DEV"

	# A size of 0 changes nothing.
	"$ERASEBLK" "$DEV" erase 4096 0
	cmp expected "$DEV"
	[ "$(wc -l <"$DEVLOG")" -eq 3 ]
}

@test "a name without a leading '/' reaches the device through /dev/" {
	local link=/dev/eraseblk-test.$(run_word)
	# Teardown removes the link only once this test has made it.
	ln -s "$DEV" "$link"
	DEV_LINK=$link
	expect_request "${DEV_LINK#/dev/}" 4096 1 "4096 131072 ok"
	[ "$(head -c $((4096 + 131072)) "$DEV" | tail -c 131072 | tr -d '\377' | wc -c)" -eq 0 ]
	[ "$(head -c 4096 "$DEV" | tr -d '\0' | wc -c)" -eq 0 ]
	run --separate-stderr "$ERASEBLK" "${DEV_LINK#/dev/}" erase -1 0
	[ "$status" -eq 1 ]
	[ "$stderr" = "eraseblk: ioctl($DEV_LINK, ffffffffffffffff, 0): Invalid argument" ]
}
