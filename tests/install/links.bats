#!/usr/bin/env bats
# install -l: hard, symbolic, absolute, relative and mixed links put at the
# target under a temporary name and renamed over it, the refusals, and -C
# with a link that is already there.

bats_require_minimum_version 1.5.0

load ../lib/common
load install_helpers

setup() {
	common_setup
	reader_pid=
	mkdir -p usr/lib usr/bin
	printf 'library\n' >usr/lib/libfoo.so.1
}

teardown() {
	[ -z "$reader_pid" ] || kill "$reader_pid" 2>/dev/null || true
	wait 2>/dev/null || true
	common_teardown
}

# What is at path: "hard" (the inode of usr/lib/libfoo.so.1), "link:CONTENTS",
# or "file".
what_is() {
	if [ -L "$1" ]; then
		echo "link:$(readlink "$1")"
	elif [ "$(inode "$1")" = "$(inode usr/lib/libfoo.so.1)" ]; then
		echo hard
	else
		echo file
	fi
}

@test "each kind of link, also across directories and through .. in operands" {
	# Rows: flags | source | target | what the target is afterwards
	# (@ stands for the test's directory).
	made() {
		rm -f usr/lib/libfoo.so usr/bin/foo
		run "$INSTALL" -l "$1" "${2//@/$TMP}" "$3"
		[ "$status" -eq 0 ]
		[ "$(what_is "$3")" = "${4//@/$(pwd -P)}" ]
		# Every link leads to the library.
		[ "$(cat "$3")" = library ]
	}
	each_row made <<-'EOF'
		h|usr/lib/libfoo.so.1|usr/lib/libfoo.so|hard
		s|libfoo.so.1|usr/lib/libfoo.so|link:libfoo.so.1
		a|usr/lib/libfoo.so.1|usr/lib/libfoo.so|link:@/usr/lib/libfoo.so.1
		a|usr/bin/../lib/./libfoo.so.1|usr/bin/foo|link:@/usr/lib/libfoo.so.1
		r|usr/lib/libfoo.so.1|usr/lib/libfoo.so|link:libfoo.so.1
		r|usr/lib/libfoo.so.1|usr/bin/foo|link:../lib/libfoo.so.1
		r|usr/bin/../lib/libfoo.so.1|usr//bin/./foo|link:../lib/libfoo.so.1
		r|@/usr/lib/libfoo.so.1|usr/bin/foo|link:../lib/libfoo.so.1
		m|usr/lib/libfoo.so.1|usr/bin/foo|hard
		mr|usr/lib/libfoo.so.1|usr/bin/foo|hard
	EOF
	# Into a directory target, under the source's last component.
	run "$INSTALL" -l r usr/lib/libfoo.so.1 usr/bin
	[ "$status" -eq 0 ]
	[ "$(readlink usr/bin/libfoo.so.1)" = ../lib/libfoo.so.1 ]
	[ -z "$(find . -name 'INS@*')" ]
}

@test "symbolic links need no source; hard ones need a regular file" {
	run "$INSTALL" -l s nowhere dangling
	[ "$status" -eq 0 ]
	[ "$(readlink dangling)" = nowhere ]
	run "$INSTALL" -l r no/such/file usr/bin/x
	[ "$status" -eq 0 ]
	[ "$(readlink usr/bin/x)" = ../../no/such/file ]

	mkdir dir
	# Rows: flags | source | expected message
	refused() {
		run --separate-stderr "$INSTALL" -l "$1" "$2" t
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: $3" ]
		[ ! -e t ]
		[ ! -L t ]
	}
	each_row refused <<-'EOF'
		h|missing|missing: No such file or directory
		m|missing|missing: No such file or directory
		h|dir|dir: Inappropriate file type or format
		m|dir|dir: Inappropriate file type or format
	EOF

	# A target that is neither a file nor a link, in the two-operand form:
	# refused as for a copy, and left as it is.
	mkfifo fifo
	for flags in s h; do
		run --separate-stderr "$INSTALL" -l "$flags" usr/lib/libfoo.so.1 fifo
		[ "$status" -eq 71 ] || { echo "$flags: $status $stderr"; return 1; }
		[ "$stderr" = "install: fifo: Inappropriate file type or format" ]
		[ -p fifo ]
	done
}

@test "into a directory, a source whose last component names no entry stands for the directory itself: skipped" {
	# Rows: options | source | the target named in the warning, below usr.
	skipped() {
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" $1 "$2" usr/bin
		[ "$status" -eq 0 ]
		[ "$stderr" = "install: usr/bin/${3:-}: Inappropriate file type or format" ]
		[ -d usr/bin ]
		[ ! -L usr/bin ]
		[ -z "$(ls -A usr/bin)" ]
	}
	each_row skipped <<-'EOF'
		-l s|nosuch/|
		-l s|/|
		-C -l s|nosuch/|
		-l s|x/.|.
	EOF
}

@test "a symbolic link that would lead to the target itself is refused" {
	# Rows: options | source | target; each link would replace the library
	# by a link to itself, seen from the target's directory (and inside
	# -D's directory for an absolute one).
	same_file() {
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" $1 "$2" "$3"
		[ "$status" -eq 64 ]
		[ "$stderr" = "install: $2 and $3 are the same file" ]
		[ ! -L usr/lib/libfoo.so.1 ]
		[ "$(cat usr/lib/libfoo.so.1)" = library ]
	}
	each_row same_file <<-'EOF'
		-l s|libfoo.so.1|usr/lib/libfoo.so.1
		-l s|../lib/libfoo.so.1|usr/lib/libfoo.so.1
		-l s -D .|/usr/lib/libfoo.so.1|usr/lib/libfoo.so.1
		-l r|usr/lib/libfoo.so.1|usr/lib/libfoo.so.1
		-l a|usr/bin/../lib/libfoo.so.1|usr/lib/libfoo.so.1
	EOF
	no_temporary_in usr/lib
}

@test "a mixed link falls back to a symbolic link across file systems" {
	[ -d /dev/shm ] && [ "$(stat -c %d /dev/shm)" != "$(stat -c %d .)" ] || skip "needs /dev/shm on another file system"
	shm=$(mktemp -d /dev/shm/links.XXXXXX)
	printf 'x\n' >"$shm/src"
	"$INSTALL" -l m "$shm/src" abs
	"$INSTALL" -l mr "$shm/src" rel
	# Logged as what was made: a symbolic link.
	"$INSTALL" -L log -l m "$shm/src" logged
	got_abs=$(readlink abs) got_rel=$(readlink rel) got_log=$(cat log)
	# A hard link alone has no way out.
	run --separate-stderr "$INSTALL" -l h "$shm/src" hard
	rm -rf "$shm"
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: hard: Invalid cross-device link" ]
	[ ! -e hard ] && no_temporary_in .
	[ "$got_abs" = "$shm/src" ]
	[ "$got_rel" = "$(realpath -m --relative-to=. "$shm/src")" ]
	[[ $got_log == *"/logged type=link "*" link=$shm/src" ]] || { echo "$got_log"; return 1; }
}

@test "without /proc a hard link is still made from the opened source" {
	require_root
	command -v unshare >/dev/null || skip "needs unshare"
	unshare -m --propagation private true 2>/dev/null || skip "needs a mount namespace"
	# The sanitizers' runtime cannot do without /proc.
	! ldd "$INSTALL" 2>/dev/null | grep -q libasan || skip "the sanitizer build needs /proc"
	# shellcheck disable=SC2016
	run --separate-stderr unshare -m --propagation private sh -c \
		'umount -l /proc && "$1" -l h usr/lib/libfoo.so.1 usr/bin/foo && "$1" -l m usr/lib/libfoo.so.1 usr/bin/bar' \
		sh "$INSTALL"
	[ "$status" -eq 0 ] || { echo "$status $stderr"; return 1; }
	[ "$(what_is usr/bin/foo)" = hard ] && [ "$(what_is usr/bin/bar)" = hard ] || return 1
	no_temporary_in usr/bin
}

@test "a link replaces an existing file atomically; -b keeps the old one" {
	printf 'old\n' >usr/lib/libfoo.so
	(
		while [ ! -e stop ]; do
			[ -e usr/lib/libfoo.so ] || echo missing
		done >reads
	) &
	reader_pid=$!
	for i in $(seq 100); do
		"$INSTALL" -l s libfoo.so.1 usr/lib/libfoo.so
		"$INSTALL" -l h usr/lib/libfoo.so.1 usr/lib/libfoo.so
	done
	touch stop
	wait "$reader_pid"
	reader_pid=
	[ ! -s reads ] || { echo "the path was missing $(wc -l <reads) times"; return 1; }

	printf 'old\n' >t
	run "$INSTALL" -b -l s usr/lib/libfoo.so.1 t
	[ "$status" -eq 0 ]
	[ "$(readlink t)" = usr/lib/libfoo.so.1 ]
	[ "$(cat t.old)" = old ]
	no_temporary_in .
	no_temporary_in usr/lib
}

@test "-C leaves a link that is already there alone" {
	ln -s libfoo.so.1 usr/lib/libfoo.so
	ln usr/lib/libfoo.so.1 usr/lib/hard
	before_sym=$(inode usr/lib/libfoo.so) before_hard=$(stat -c %Z usr/lib/hard)
	sleep 1.1
	"$INSTALL" -C -l s libfoo.so.1 usr/lib/libfoo.so
	"$INSTALL" -C -l h usr/lib/libfoo.so.1 usr/lib/hard
	[ "$(inode usr/lib/libfoo.so)" = "$before_sym" ]
	[ "$(stat -c %Z usr/lib/hard)" = "$before_hard" ]
	# Other contents: replaced.
	"$INSTALL" -C -l s ./libfoo.so.1 usr/lib/libfoo.so
	[ "$(readlink usr/lib/libfoo.so)" = ./libfoo.so.1 ]
	# A hard link onto the source itself changes nothing and leaves no
	# temporary behind, with or without -C.
	"$INSTALL" -l h usr/lib/libfoo.so.1 usr/lib/libfoo.so.1
	[ "$(cat usr/lib/libfoo.so.1)" = library ]
	no_temporary_in usr/lib
}

@test "links that are already there hold no descriptor each" {
	mkdir src dst pipes
	for i in $(seq 60); do
		printf '%s\n' "$i" >"src/f$i"
		mkfifo "pipes/f$i"
	done
	"$INSTALL" -l h src/* dst
	# Rows: options | directory; every target is kept, or warned about.
	kept() {
		# shellcheck disable=SC2086
		run --separate-stderr bash -c 'ulimit -n 24 && exec "$@"' limited "$INSTALL" $1 src/* "$2"
		[ "$status" -eq 0 ]
	}
	each_row kept <<-'EOF'
		-l h|dst
		-C -l m|dst
		-l h|pipes
	EOF
}

@test "the owner goes on the link itself; mode and flags are not set on symbolic links" {
	require_root
	chown 0:0 usr/lib/libfoo.so.1
	chmod 644 usr/lib/libfoo.so.1
	run "$INSTALL" -l s -o daemon -g daemon -m 600 -s libfoo.so.1 usr/lib/libfoo.so
	[ "$status" -eq 0 ]
	[ "$(stat -c %u:%g usr/lib/libfoo.so)" = 1:1 ]
	[ "$(stat -c %u:%g:%a usr/lib/libfoo.so.1)" = 0:0:644 ]
}

@test "refusals: unknown letters, -d, and attributes of a hard link" {
	# Rows: options | message before the usage text (or the whole message
	# for a bad -l argument)
	refused() {
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" $1 usr/lib/libfoo.so.1 t
		[ "$status" -eq 64 ]
		[ "${stderr%%$'\n'*}" = "install: $2" ]
		[ ! -e t ]
		[ ! -L t ]
	}
	each_row refused <<-'EOF'
		-l x|x: invalid link flags
		-l hx|hx: invalid link flags
		-l hs|hs: invalid link flags
		-l sa|sa: invalid link flags
		-d -l s|-d and -l may not be specified together
		-l h -m 644|-l h and -m may not be specified together
		-l h -o root|-l h and -o may not be specified together
		-l m -g 0|-l m and -g may not be specified together
		-l h -f nodump|-l h and -f may not be specified together
		-l mr -s|-l mr and -s may not be specified together
	EOF
	run --separate-stderr "$INSTALL" -l "" usr/lib/libfoo.so.1 t
	[ "$status" -eq 64 ]
	[ "$stderr" = "install: : invalid link flags" ]
}

@test "an empty source operand is refused for every kind of link, naming the operand" {
	mkdir d
	local kind
	for kind in h s m a r mr; do
		run --separate-stderr "$INSTALL" -l "$kind" "" t
		[ "$status" -eq 64 ] || { echo "-l $kind: $status $stderr"; return 1; }
		[ "$stderr" = "install: source operand 1 is empty: -l links to no file" ] || { echo "-l $kind: $stderr"; return 1; }
		run --separate-stderr "$INSTALL" -l "$kind" usr/lib/libfoo.so.1 "" d
		[ "$status" -eq 64 ] && [ "$stderr" = "install: source operand 2 is empty: -l links to no file" ] ||
			{ echo "-l $kind into d: $status $stderr"; return 1; }
	done
	[ ! -e t ] && [ ! -L t ] && [ -z "$(ls -A d)" ] && [ -z "$(find . -name 'INS@*')" ]
}

# A relative path of exactly $1 bytes, components of at most 200, none of
# which needs to exist.
path_of_length() {
	local want=$1 p=''
	while ((want - ${#p} > 201)); do
		p+=$(printf 's%.0s' {1..200})/
	done
	p+=$(printf 't%.0s' $(seq $((want - ${#p}))))
	printf '%s' "$p"
}

@test "-l a and -l s: a link text of 4095 bytes is made, one of 4096, the path limit, is refused" {
	local dir src n kind text
	dir=$(long_dir 3000)
	cd "$dir"
	for n in 4095 4096; do
		for kind in a s; do
			# -l a: the absolute form, -l s: the operand, of n bytes.
			if [ "$kind" = a ]; then
				src=$(path_of_length $((n - ${#PWD} - 1)))
			else
				src=/$(path_of_length $((n - 1)))
			fi
			rm -f t
			run --separate-stderr "$INSTALL" -l "$kind" "$src" t
			if [ "$n" -eq 4095 ]; then
				[ "$status" -eq 0 ] || { echo "-l $kind $n: $status $stderr"; return 1; }
				text=$(readlink t)
				[ "${#text}" -eq 4095 ] || { echo "-l $kind $n: ${#text} bytes"; return 1; }
			else
				[ "$status" -eq 71 ] || { echo "-l $kind $n: status $status"; return 1; }
				[ "$stderr" = "install: $src: File name too long" ] || { echo "-l $kind $n: $stderr"; return 1; }
				[ ! -e t ] && [ ! -L t ] || { echo "-l $kind $n: made"; return 1; }
			fi
		done
	done
}

@test "-l a and -l r: a source whose absolute form exceeds the path limit fails with ENAMETOOLONG" {
	# A working directory of 3000 bytes and a source of 1200 more.
	local dir src kind
	dir=$(long_dir 3000)
	cd "$dir"
	src=$(printf 's%.0s' {1..200})
	src=$src/$src/$src/$src/$src/$src
	for kind in a r; do
		run --separate-stderr "$INSTALL" -l "$kind" "$src" t
		[ "$status" -eq 71 ] || { echo "-l $kind: status $status"; return 1; }
		[ "$stderr" = "install: $src: File name too long" ] || { echo "-l $kind: $stderr"; return 1; }
		[ ! -e t ] && [ ! -L t ]
	done
}
