#!/usr/bin/env bats
# File flags: an immutable or append-only old target is replaced; the source's
# flags are carried over except nodump; -f sets exactly the flags named; on a
# file system without flags -f warns and the file stays installed.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
	require_root
	printf 'data\n' >s
	: >probe
	set_attributes +d probe
}

teardown() {
	common_teardown
}

# The attribute letters among i, a and d that the file carries, in that order.
attrs() {
	local a out=
	a=$(lsattr -d "$1" | cut -d' ' -f1)
	for l in i a d; do
		case $a in *$l*) out+=$l ;; esac
	done
	printf '%s\n' "$out"
}

@test "an immutable or append-only old target is replaced, on both routes" {
	for attr in i a ia; do
		for opt in "" -S -b; do
			chattr -i -a t t.old 2>/dev/null || true
			rm -f t t.old
			printf 'old\n' >t
			chattr "+$attr" t
			# shellcheck disable=SC2086
			run --separate-stderr "$INSTALL" $opt -m 640 s t
			[ "$status" -eq 0 ] || { echo "+$attr $opt: $stderr"; return 1; }
			[ "$(cat t)" = data ]
			[ "$(attrs t)" = "" ] || { echo "+$attr $opt: $(attrs t)"; return 1; }
			[ "$(stat -c %a t)" = 640 ]
			if [ "$opt" = -b ]; then
				[ "$(cat t.old)" = old ]
				[ "$(attrs t.old)" = "" ]
			fi
		done
	done
}

@test "the source's flags are carried over, nodump never; -f sets exactly its flags" {
	# Rows: source attributes | -f argument ('""' for the empty list) |
	# expected attributes of the installed file; an empty field for none.
	carried() {
		chattr -i -a -d s t 2>/dev/null || true
		rm -f t
		[ -z "$1" ] || chattr "+$1" s
		local args=()
		[ -z "$2" ] || args=(-f "$2")
		[ "$2" != '""' ] || args=(-f "")
		run --separate-stderr "$INSTALL" "${args[@]}" s t
		chattr -i -a -d s
		[ "$status" -eq 0 ]
		[ -z "$stderr" ]
		[ "$(cat t)" = data ]
		[ "$(attrs t)" = "$3" ]
	}
	each_row carried <<-'EOF'
		d||
		i||i
		a||a
		id||i
		|nodump|d
		|uchg|i
		|schg,sappnd|ia
		i|nodump|d
		id|""|
		|""|
	EOF
}

@test "-f on a kept target, and the flags of a kept immutable target" {
	cp s t
	ln t keep
	run "$INSTALL" -C -f nodump s t
	[ "$status" -eq 0 ]
	[ "$(stat -c %i t)" = "$(stat -c %i keep)" ]
	[ "$(attrs t)" = d ]

	# Source and old target both immutable, the contents equal, another
	# mode: the mode is set, and the target is immutable again afterwards.
	chattr -d t
	chmod 600 t
	chattr +i t s
	run --separate-stderr "$INSTALL" -C -m 644 s t
	chattr -i s
	[ "$status" -eq 0 ] || { echo "$stderr"; return 1; }
	[ "$(stat -c %a t)" = 644 ]
	[ "$(attrs t)" = i ]
	[ "$(stat -c %i t)" = "$(stat -c %i keep)" ]
}

@test "a file system without flags: -f warns and the file stays; without -f no word" {
	scratch_mount ramfs "" mnt
	run --separate-stderr "$INSTALL" -f nodump s mnt/t
	[ "$status" -eq 0 ]
	[ "$stderr" = "install: mnt/t: chflags: Operation not supported" ]
	[ "$(cat mnt/t)" = data ]
	[ "$(stat -c %a mnt/t)" = 755 ]
	# The source's flags cannot be carried over there: that goes unreported.
	chattr +i s
	run --separate-stderr "$INSTALL" -m 600 s mnt/t2
	chattr -i s
	[ "$status" -eq 0 ]
	[ -z "$stderr" ]
	[ "$(cat mnt/t2)" = data ]
	[ "$(stat -c %a mnt/t2)" = 600 ]
}

# Rows: options, the target operand, the file installed, its expected
# attributes. A file created in a nodump directory takes nodump from it.
passed_on() {
	rm -f d/s d/t
	# shellcheck disable=SC2086
	run --separate-stderr "$INSTALL" $1 s "$2"
	[ "$status" -eq 0 ] || { echo "$stderr"; return 1; }
	[ "$(cat "$3")" = data ]
	[ "$(attrs "$3")" = "${4-}" ]
}

@test "a directory's nodump is not passed on to the files installed in it" {
	mkdir d
	set_attributes +d d
	each_row passed_on <<-EOF
		|d/|d/s|
		-m 600|d/|d/s|
		-g $(id -g)|d/|d/s|
		-S|d/|d/s|
		|d/t|d/t|
		-f nodump|d/|d/s|d
	EOF
}
