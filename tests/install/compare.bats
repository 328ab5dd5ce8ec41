#!/usr/bin/env bats
# install -C and -p: a target that already holds the contents is kept (same
# inode, same times, no verbose line) and only gets its owner, group, mode
# and flags; a different one is written anew. -p carries the source's times
# over in whole seconds. And the verbose lines of the direct route.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
	printf 'data\n' >s
	touch -d '2001-02-03 04:05:06.789' s
}

teardown() {
	common_teardown
}

# inode and modification time (with nanoseconds) of a file. Reading it for
# the comparison may move its access time: that is the kernel's doing.
identity() {
	stat -c '%i %y' "$1"
}

@test "-C keeps an identical target: same inode and times, no line, mode applied" {
	for opt in -C -p "-C -M" "-p -M"; do
		rm -f t keep
		cp s t
		ln t keep
		chmod 600 t
		touch -d '2010-01-01 00:00:00.5' t
		before=$(identity t)
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" -v $opt -m 644 s t
		[ "$status" -eq 0 ] || { echo "$opt: $stderr"; return 1; }
		[ -z "$output" ]
		[ -z "$stderr" ]
		[ "$(identity t)" = "$before" ] || { echo "$opt: $(identity t) was $before"; return 1; }
		same_inode t keep
		[ "$(stat -c %a t)" = 644 ]
	done
	# The same in the directory form.
	mkdir d
	cp s d/s
	ln d/s keep2
	before=$(identity d/s)
	run "$INSTALL" -v -C s d
	[ "$status" -eq 0 ]
	[ -z "$output" ]
	[ "$(identity d/s)" = "$before" ]
	same_inode d/s keep2
	[ "$(stat -c %a d/s)" = 755 ]
}

@test "-C writes a different target anew: other bytes, other size, a prefix" {
	for old in 'datA\n' 'data\nmore\n' 'dat' '' ; do
		for opt in -C "-C -M"; do
			rm -f t keep
			# shellcheck disable=SC2059
			printf "$old" >t
			ln t keep
			# shellcheck disable=SC2086
			run "$INSTALL" -v $opt s t
			[ "$status" -eq 0 ]
			[ "$output" = "install: s -> t" ]
			cmp s t
			! same_inode t keep || { echo "'$old' $opt: same inode"; return 1; }
			# shellcheck disable=SC2059
			[ "$(cat keep)" = "$(printf "$old")" ]
		done
	done
	# An empty source and an empty target count as the same.
	: >e
	rm -f t keep
	: >t
	ln t keep
	run "$INSTALL" -C e t
	same_inode t keep
}

@test "-p gives the source's times in whole seconds; without -C the target is rewritten" {
	touch -a -d '2002-03-04 05:06:07.999' s
	run "$INSTALL" -p s t
	[ "$status" -eq 0 ]
	[ "$(stat -c %y t)" = "$(date -d '2001-02-03 04:05:06' '+%Y-%m-%d %H:%M:%S.000000000 %z')" ]
	[ "$(stat -c %x t)" = "$(date -d '2002-03-04 05:06:07' '+%Y-%m-%d %H:%M:%S.000000000 %z')" ]
	# Without -p the new file has a time of its own.
	run "$INSTALL" -C s t2
	[ "$(stat -c %Y t2)" -gt "$(stat -c %Y s)" ]
}

@test "verbose lines: only when a file is written, and with the paths as given" {
	mkdir d
	run --separate-stderr "$INSTALL" -v s t
	[ "$output" = "install: s -> t" ]
	run --separate-stderr "$INSTALL" -v s t
	[ "$output" = "install: s -> t" ]
	run --separate-stderr "$INSTALL" -v "$PWD/s" d/
	[ "$output" = "install: $PWD/s -> d//s" ]
	[ -f d/s ]
	run --separate-stderr "$INSTALL" -v -C ./s d
	[ "$status" -eq 0 ]
	[ -z "$output" ]
	run --separate-stderr "$INSTALL" -v -C /dev/null t
	[ "$output" = "install: /dev/null -> t" ]
	# Without -v nothing goes to standard output.
	run --separate-stderr "$INSTALL" s t3
	[ -z "$output" ]
	[ -z "$stderr" ]
}

@test "a symbolic link as the target is replaced by a regular file" {
	printf 'other\n' >o
	for opt in "" -C; do
		ln -sf o link
		# shellcheck disable=SC2086
		run "$INSTALL" $opt s link
		[ "$status" -eq 0 ]
		[ ! -L link ]
		[ -f link ]
		[ "$(cat link)" = data ]
		[ "$(cat o)" = other ]
	done
	# A link to a file with the same contents is kept, link and all.
	cp s same
	ln -sf same link2
	run "$INSTALL" -C -m 600 s link2
	[ -L link2 ]
	[ "$(stat -c %a same)" = 600 ]
}

@test "an old target that cannot be removed is rewritten in place" {
	require_root
	command -v chattr >/dev/null || skip "needs chattr"
	mkdir d
	printf 'old contents, longer\n' >d/t
	ln d/t keep
	chattr +i d || skip "no attributes on this file system"
	run --separate-stderr "$INSTALL" -m 640 s d/t
	chattr -i d
	[ "$status" -eq 0 ]
	[ -z "$stderr" ]
	same_inode d/t keep
	[ "$(cat d/t)" = data ]
	[ "$(stat -c %a d/t)" = 640 ]
}

@test "-C: a file truncated or grown while it is compared counts as different, and the run survives it" {
	require_strace
	# Rows: options | source size | what the strip program leaves of it |
	# the file changed while compared, the first time it is read | how.
	# The second row's stripped result (5 MiB) is compared with the old
	# target. An old target that grows would keep bytes never compared.
	mkdir bin
	printf '#!/bin/sh\ntruncate -s 5M "$1"\n' >bin/strip
	chmod 755 bin/strip
	changed() {
		rm -f big t want trace
		head -c "$2" /dev/urandom >big
		head -c "$3" big >t
		traced -f -o trace -e quiet=attach,personality,exit,path-resolution -e trace=mmap,pread64 \
			-e inject=mmap,pread64:delay_exit=300000:when=1 -P "$TMP/$4" \
			env STRIPBIN="$TMP/bin/strip" "$INSTALL" $1 big t &
		local pid=$!
		# Compared: the first read is delayed.
		wait_for 10 grep -qs DELAYED trace || { kill "$pid"; return 1; }
		case $5 in
		truncate) truncate -s 1M "$4" ;;
		grow) printf 'more' >>"$4" ;;
		esac
		wait "$pid"
		# What was read differs from the old target: the file is written anew.
		if [ "$4" = big ]; then cmp big t; else [ "$(stat -c %s t)" -eq "$3" ] && cmp -n "$3" big t; fi
	}
	each_row changed <<-'EOF'
		-C|5242880|5242880|big|truncate
		-s -C|33554432|5242880|t|truncate
		-C|5242880|5242880|t|grow
		-C|16777216|16777216|t|grow
	EOF
}
