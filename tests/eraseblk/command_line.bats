#!/usr/bin/env bats
# eraseblk's command line, without an erasable device: the usage exits, the
# open that comes before the operand checks, the device path, the number
# parses and the message of a refused request. A regular file stands in for
# the device: it opens for reading and writing and refuses the request.

bats_require_minimum_version 1.5.0

load ../lib/common
load ../faultinject/faults

USAGE='usage: eraseblk <device> erase <offset> <size>'

setup() {
	common_setup
	: >disk
	DISK=$TMP/disk
}

teardown() {
	common_teardown
}

# Runs eraseblk with the arguments; expects status 1, nothing on standard
# output and exactly the line $1 on standard error.
expect_failure() {
	local want=$1 rc=0
	shift
	"$ERASEBLK" "$@" >out 2>err || rc=$?
	[ "$rc" -eq 1 ] || { echo "args '$*': status $rc: $(cat err)"; return 1; }
	[ ! -s out ] || { echo "args '$*': stdout: $(cat out)"; return 1; }
	printf '%s\n' "$want" | cmp -s - err ||
		{ printf 'args %s:\n  got:  [%s]\n  want: [%s]\n' "'$*'" "$(cat err)" "$want"; return 1; }
}

@test "usage: no operand, a wrong command word, or not four operands" {
	expect_failure "$USAGE"
	expect_failure "$USAGE" "$DISK"
	for word in Erase ERASE "erase " " erase" eras erased ""; do
		expect_failure "$USAGE" "$DISK" "$word" 0 1
	done
	expect_failure "$USAGE" "$DISK" erase
	expect_failure "$USAGE" "$DISK" erase 0
	expect_failure "$USAGE" "$DISK" erase 0 1 2
	# The count comes before the numbers.
	expect_failure "$USAGE" "$DISK" erase x y z
	expect_failure "$USAGE" "$DISK" erase x
	# The text names the program by its word, whatever it was started as.
	ln -s "$ERASEBLK" wipe
	run --separate-stderr ./wipe
	[ "$status" -eq 1 ]
	[ "$stderr" = "$USAGE" ]
}

@test "usage: nothing is opened without an operand; the device is opened before the usage" {
	require_strace
	traced -o trace -e trace=open,openat "$ERASEBLK" 2>/dev/null && false
	! grep -q O_RDWR trace
	traced -o trace -e trace=open,openat "$ERASEBLK" "$DISK" erase 0 2>/dev/null && false
	grep -q "\"$DISK\", O_RDWR|O_EXCL) = [0-9]" trace
}

@test "the open failure is reported before a wrong command word or operand count" {
	local missing=$TMP/no-such-device
	local want="eraseblk: unable to open device -- $missing: No such file or directory"
	expect_failure "$want" "$missing"
	expect_failure "$want" "$missing" bogus
	expect_failure "$want" "$missing" erase
	expect_failure "$want" "$missing" Erase 0 1
	expect_failure "$want" "$missing" erase 0 1 2
	expect_failure "$want" "$missing" erase 12k 1m
	# Opened for writing too: a directory opens for reading alone.
	expect_failure "eraseblk: unable to open device -- $TMP: Is a directory" "$TMP" erase 0 1
	# A device whose kind cannot be told is not used: no request follows.
	FAULTS_TRACE=$TMP/trace run --separate-stderr with_faults fstat:EIO:1 "$ERASEBLK" "$DISK" erase 0 1
	[ "$status" -eq 1 ]
	[ "$stderr" = "eraseblk: unable to open device -- $DISK: Input/output error" ]
	grep -q ' fstat #1$' trace
	! grep -q ioctl trace
}

@test "an operand without a leading '/' names a node under /dev/" {
	local name=eraseblk-no-such-node.$(run_word)
	expect_failure "eraseblk: unable to open device -- /dev/$name: No such file or directory" "$name" erase 0 1
	# An operand beginning with '-' is no option.
	expect_failure "eraseblk: unable to open device -- /dev/-$name: No such file or directory" "-$name" erase 0 1
	expect_failure "eraseblk: unable to open device -- /dev/--: No such file or directory" -- erase 0 1
	expect_failure "eraseblk: unable to open device -- /dev/./$name: No such file or directory" "./$name" erase 0 1
	# An empty operand names /dev/ itself.
	expect_failure "eraseblk: unable to open device -- /dev/: Is a directory" "" erase 0 1
	# null opens /dev/null, which refuses the request.
	expect_failure "eraseblk: ioctl(/dev/null, 0, 20000): Inappropriate ioctl for device" null erase 0 1
}

@test "--help and --version as the whole first argument; elsewhere, or longer, a device" {
	run --separate-stderr "$ERASEBLK" --help erase 0 1
	[ "$status" -eq 0 ]
	[ -z "$stderr" ]
	# The usage text as the usage exit writes it, the block rule of the
	# size with an example, then a line for each option.
	[ "${lines[0]}" = "$USAGE" ]
	[[ ${lines[1]} == "A size of 32767 or less counts erase blocks of 128 KiB"* ]]
	[[ ${lines[2]} == *"erase 0 4096' erases 512 MiB"* ]]
	[ "$(printf '%s\n' "${lines[@]:1}" | awk '/^  -/ { print $1 }' | xargs)" = "--help --version" ]
	local version
	version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$TEST_BUILD_DIR/../CMakeCache.txt")
	[ -n "$version" ]
	run --separate-stderr "$ERASEBLK" --version
	[ "$status" -eq 0 ]
	[ "$output" = "eraseblk $version" ]
	ln -s "$ERASEBLK" beraseblk
	run ./beraseblk --version
	[ "$output" = "beraseblk $version" ]
	expect_failure "eraseblk: unable to open device -- /dev/--helpx: No such file or directory" --helpx erase 0 1
	expect_failure "eraseblk: unable to open device -- /dev/--version=1: No such file or directory" --version=1
	expect_failure "$USAGE" "$DISK" --help
	if [ -w /dev/full ]; then
		run --separate-stderr sh -c 'exec "$0" --version >/dev/full' "$ERASEBLK"
		[ "$status" -eq 1 ]
		[ "$stderr" = "eraseblk: standard output: No space left on device" ]
	fi
}

@test "a device name too long for a path is refused, not cut short" {
	# /dev/ and the operand without its last character make 4095 bytes:
	# a path cut to fit would open /dev/null.
	local pad
	pad=$(printf './%.0s' $(seq 2043))
	run --separate-stderr "$ERASEBLK" "${pad}nullX" erase 0 1
	[ "$status" -eq 1 ]
	[[ $stderr == "eraseblk: unable to open device -- /dev/././"* ]]
	[[ $stderr == *": File name too long" ]]
	[[ $stderr != *ioctl* ]]
	# The same as a path that begins with '/' and is too long for open.
	run --separate-stderr "$ERASEBLK" "/dev/${pad}nullX" erase 0 1
	[ "$status" -eq 1 ]
	[[ $stderr == *": File name too long" ]]
}

@test "text after the digits, or no number at all, is an invalid offset or size" {
	local bad
	for bad in 12k 0x1g 08 0x "1 " x - "1 2" 1.5; do
		expect_failure "eraseblk: invalid offset -- $bad" "$DISK" erase "$bad" 1
		expect_failure "eraseblk: invalid size -- $bad" "$DISK" erase 0 "$bad"
	done
	# Both wrong: the offset is named.
	expect_failure "eraseblk: invalid offset -- 1k" "$DISK" erase 1k 1m
}

@test "a refused request names the path, the offset and the size after the block rule" {
	# offset operand | size operand | offset and size as printed
	refused() { expect_failure "eraseblk: ioctl($DISK, $3): Inappropriate ioctl for device" "$DISK" erase "$1" "$2"; }
	each_row refused <<-'EOF'
		0|1|0, 20000
		-1|1|ffffffffffffffff, 20000
		0x10|32767|10, fffe0000
		010|0x8000|8, 8000
		 +255|32768|ff, 8000
		4096|0|1000, 0
		0XAB|-1|ab, ffffffffffffffff
		||0, 0
		99999999999999999999|-99999999999999999999|7fffffffffffffff, 8000000000000000
	EOF
}

@test "closed standard descriptors are opened on /dev/null, not taken by the device" {
	# With standard error closed, the device would be opened as descriptor
	# 2 and the message written into it.
	printf 'disk contents\n' >disk
	local rc=0
	"$ERASEBLK" "$DISK" erase 0 512 2>&- || rc=$?
	[ "$rc" -eq 1 ]
	[ "$(cat disk)" = "disk contents" ]
}
