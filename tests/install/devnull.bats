#!/usr/bin/env bats
# "/dev/null" as the source of a file target stands for an empty file: the
# device is not examined, no flags are set, no times carried over. In the
# directory form it is a device like any other and refused.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
}

teardown() {
	common_teardown
}

@test "/dev/null creates an empty file with mode, owner and group; no flags, no times" {
	run --separate-stderr "$INSTALL" -v -m 640 /dev/null t
	[ "$status" -eq 0 ]
	[ -z "$stderr" ]
	[ "$output" = "install: /dev/null -> t" ]
	[ -f t ]
	[ ! -s t ]
	[ "$(stat -c %a t)" = 640 ]

	if is_root; then
		# -f is not applied and -p carries no times over.
		run --separate-stderr "$INSTALL" -p -o 12 -g 34 -f nodump /dev/null t2
		[ "$status" -eq 0 ]
		[ -z "$stderr" ]
		[ "$(stat -c %u:%g t2)" = 12:34 ]
		[ "$(stat -c %Y t2)" -ge "$(($(date +%s) - 60))" ]
		if command -v lsattr >/dev/null && lsattr -d t2 >/dev/null 2>&1; then
			case $(lsattr -d t2 | cut -d' ' -f1) in *d*) false ;; esac
		fi
	fi
}

@test "/dev/null with -C keeps an empty target and replaces a non-empty one" {
	: >t
	ln t keep
	run --separate-stderr "$INSTALL" -v -C -m 600 /dev/null t
	[ "$status" -eq 0 ]
	[ -z "$output" ]
	[ "$(stat -c %i t)" = "$(stat -c %i keep)" ]
	[ "$(stat -c %a t)" = 600 ]

	rm -f t keep
	printf 'x\n' >t
	ln t keep
	run --separate-stderr "$INSTALL" -v -C /dev/null t
	[ "$status" -eq 0 ]
	[ "$output" = "install: /dev/null -> t" ]
	[ ! -s t ]
	[ "$(stat -c %i t)" != "$(stat -c %i keep)" ]
	[ "$(cat keep)" = x ]
}

@test "/dev/null in the directory form is refused as a device" {
	mkdir d
	run --separate-stderr "$INSTALL" /dev/null d
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: /dev/null: Inappropriate file type or format" ]
	[ -z "$(ls -A d)" ]
	# Refused without the device's own open, which may act (a watchdog
	# starts, a tape rewinds on its close).
	if command -v strace >/dev/null; then
		traced -f -qq -o trace -e trace=open,openat,openat2 "$INSTALL" /dev/null d 2>/dev/null || true
		[ -s trace ] && ! grep -q '"/dev/null"' trace
	fi
	# Only the exact string counts: another path to the device is a device.
	run --separate-stderr "$INSTALL" /dev/../dev/null t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: /dev/../dev/null: Inappropriate file type or format" ]
	[ ! -e t ]
}

# One row of the test below: options | the target operand.
device_not_opened() {
	local opts=$1 target=$2 src
	for src in /dev/zero zero; do
		rm -rf d t log trace
		mkdir d
		# shellcheck disable=SC2086
		run --separate-stderr traced -f -qq -y -o trace -e trace=open,openat,openat2 "$INSTALL" $opts "$src" "$target"
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: $src: Inappropriate file type or format" ]
		[ -z "$(ls -A d)" ] && [ ! -e t ]
		# The device may be reached by O_PATH, never opened.
		if grep -E '= [0-9]+</dev/zero>' trace | grep -v O_PATH; then
			return 1
		fi
	done
}

@test "a device named as the source, or through a link, is refused without its open on every route" {
	require_strace
	ln -s /dev/zero zero
	each_row device_not_opened <<-'EOF'
		|d
		|t
		-S|t
		-b|t
		-C|t
		-p|t
		-l h|t
		-l h|d
		-l h -L log -h sha256|t
		-l h -L log -h sha256|d
		-l m -L log -h sha256|t
	EOF
}
