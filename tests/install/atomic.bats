#!/usr/bin/env bats
# install -S as a user relies on it: the target path names the old file or the
# new one, whole, at every moment, and a killed run leaves the old target.

load ../lib/common

setup() {
	common_setup
	reader_pid=
	tracer_pid=
}

teardown() {
	[ -z "$reader_pid" ] || kill "$reader_pid" 2>/dev/null || true
	[ -z "$tracer_pid" ] || kill "$tracer_pid" 2>/dev/null || true
	wait 2>/dev/null || true
	common_teardown
}

@test "a reader of the target only ever sees one whole content or the other" {
	# Two contents of different sizes, so that a torn read shows as a
	# third digest.
	head -c $((3 << 20)) /dev/zero | tr '\0' a >A
	head -c $((9 << 20)) /dev/zero | tr '\0' b >B
	sum_a=$(md5sum <A) sum_b=$(md5sum <B)
	cp A t

	(
		while [ ! -e stop ]; do
			{ md5sum <t; } 2>/dev/null || echo unreadable
		done >reads
	) &
	reader_pid=$!

	# At least ten rounds, more (up to a bound) until the reader has seen
	# both contents.
	for i in $(seq 200); do
		"$INSTALL" -S B t
		"$INSTALL" -S A t
		((i < 10)) || ! grep -q -x "$sum_a" reads || ! grep -q -x "$sum_b" reads || break
	done
	touch stop
	wait "$reader_pid"
	reader_pid=

	[ "$(wc -l <reads)" -gt 5 ]
	bad=$(grep -v -x -e "$sum_a" -e "$sum_b" reads | sort | uniq -c)
	[ -z "$bad" ] || { echo "reads of neither content: $bad"; return 1; }
	# The reader did see both.
	grep -q -x "$sum_a" reads
	grep -q -x "$sum_b" reads
	[ -z "$(find . -name 'INS@*')" ]
}

@test "install -S killed in the middle of its copy leaves the old target intact" {
	require_strace
	printf 'old\n' >t
	ino=$(stat -c %i t)
	head -c $((2 << 20)) /dev/urandom >big
	# The clone and the in-kernel copy are refused, so that the copy goes
	# by the loop of 65536-byte writes; each write is delayed, so that the
	# copy takes seconds and the kill lands in its middle.
	traced -f -qq -o /dev/null -e inject=ioctl:error=ENOTTY -e inject=copy_file_range:error=EXDEV \
		-e inject=write:delay_enter=50000 sh -c 'echo $$ >pid; exec "$0" -S big t' "$INSTALL" &
	tracer_pid=$!
	wait_for 10 sh -c 'set -- INS@*; [ -s "$1" ]'
	kill -KILL "$(cat pid)"
	wait "$tracer_pid" || true
	tracer_pid=

	[ "$(cat t)" = old ]
	[ "$(stat -c %i t)" = "$ino" ]
	# What is left: the partial temporary, under its own name.
	set -- INS@*
	[ "$#" -eq 1 ]
	[ -f "$1" ]
	[ "$(stat -c %s "$1")" -lt "$(stat -c %s big)" ]
	[ "$(stat -c %a "$1")" = 600 ]
}
