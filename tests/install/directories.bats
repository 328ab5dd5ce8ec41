#!/usr/bin/env bats
# install -d: each operand is created with its missing parents, top down, and
# then given the requested owner, group and mode. Never run on / itself.

load ../lib/common
load ../faultinject/faults

setup() {
	common_setup
	umask 022
}

teardown() {
	common_teardown
}

mode_of() {
	stat -c %a "$1"
}

@test "-d creates the missing prefixes top down; only the operand gets the mode" {
	# operand | -v lines (a blank between them) | directories with 0755
	rows=(
		"a/b/c|a a/b a/b/c|a a/b"
		"e//f|e e//f|e"
		"g/h/|g g/h|g"
		"$TMP/x/y|$TMP/x $TMP/x/y|$TMP/x"
		"./k|./k|"
	)
	for row in "${rows[@]}"; do
		IFS="|" read -r operand expected parents <<<"$row"
		run "$INSTALL" -d -v -m 700 "$operand"
		[ "$status" -eq 0 ] || { echo "$operand: $output"; return 1; }
		[ "$output" = "$(printf "install: mkdir %s\n" $expected)" ] || { echo "$operand: $output"; return 1; }
		[ "$(mode_of "$operand")" = 700 ]
		for p in $parents; do
			[ "$(mode_of "$p")" = 755 ] || { echo "$operand: $p"; return 1; }
		done
	done

	# Directories made on the way take the file-creation mask.
	umask 077
	run "$INSTALL" -d -m 750 m/n
	[ "$status" -eq 0 ]
	[ "$(mode_of m)" = 700 ]
	[ "$(mode_of m/n)" = 750 ]
}

@test "existing directories: nothing is printed, the mode is still set (0755 without -m)" {
	mkdir -p a/b real
	chmod 700 a/b real
	ln -s real link
	run "$INSTALL" -d -v a/b link
	[ "$status" -eq 0 ]
	[ -z "$output" ]
	[ "$(mode_of a/b)" = 755 ]
	# Through the link, the directory it leads to.
	[ "$(mode_of real)" = 755 ]
	[ -L link ]
}

@test "failures end the run with status 71 at the prefix that failed" {
	touch f
	ln -s f flink
	long=$(printf 'n%.0s' {1..300})
	# operand | message
	rows=(
		"a/f/x|install: a/f exists but is not a directory"
		"f|install: f exists but is not a directory"
		"flink/x|install: flink exists but is not a directory"
		"|install: mkdir : No such file or directory"
		"b/$long/c|install: mkdir b/$long: File name too long"
	)
	mkdir a
	touch a/f
	for row in "${rows[@]}"; do
		operand=${row%%|*} message=${row#*|}
		run "$INSTALL" -d -v "$operand"
		[ "$status" -eq 71 ] || { echo "'$operand': $status $output"; return 1; }
		[ "${lines[-1]}" = "$message" ] || { echo "'$operand': $output"; return 1; }
	done
	[ ! -e a/f/x ]
	# The prefixes before the failure stay.
	[ -d b ]
	[ "$output" = $'install: mkdir b\n'"install: mkdir b/$long: File name too long" ]
}

@test "two operands where the second fails: the first is complete" {
	touch file
	run "$INSTALL" -d -m 711 one/two file/x three
	[ "$status" -eq 71 ]
	[ "$output" = "install: file exists but is not a directory" ]
	[ "$(mode_of one/two)" = 711 ]
	[ ! -e three ]
}

@test "mkdir refused by the parent: status 71 with the error" {
	mkdir p
	set_attributes +i p
	run "$INSTALL" -d p/x
	chattr -i p
	[ "$status" -eq 71 ]
	[ "$output" = "install: mkdir p/x: Operation not permitted" ]
}

@test "-o and -g are given to the operand only" {
	require_root
	run "$INSTALL" -d -o nobody -g 65534 -m 750 a/b
	[ "$status" -eq 0 ]
	[ "$(stat -c %U:%g:%a a/b)" = nobody:65534:750 ]
	[ "$(stat -c %u:%g a)" = "$(id -u):$(id -g)" ]
}

@test "an unprivileged run: chown and chmod failures are warnings, the status stays 0" {
	require_root
	chmod 755 "$TMP"
	mkdir w rootdir
	chown nobody w
	cd w
	run as_nobody "$INSTALL" -d -o 0 -m 700 x "$TMP/rootdir" y/z
	[ "$status" -eq 0 ]
	[ "${lines[0]}" = "install: chown 0:4294967295 x: Operation not permitted" ]
	[ "${lines[1]}" = "install: chown 0:4294967295 $TMP/rootdir: Operation not permitted" ]
	[ "${lines[2]}" = "install: chmod 700 $TMP/rootdir: Operation not permitted" ]
	[ "${lines[3]}" = "install: chown 0:4294967295 y/z: Operation not permitted" ]
	[ "${#lines[@]}" -eq 4 ]
	# The mode is still set where it may be; the next operand is made.
	[ "$(stat -c %U:%a x)" = nobody:700 ]
	[ "$(stat -c %U:%a y/z)" = nobody:700 ]
	[ "$(mode_of "$TMP/rootdir")" = 755 ]
}

@test "parallel runs over overlapping paths all succeed" {
	# Parallel builds start such runs; a directory that another run has just
	# made is as good as one that existed. Six workers go through the same
	# fresh paths at once.
	local pids=() pid failed=0
	for i in 1 2 3 4 5 6; do
		(
			for round in $(seq 150); do
				"$INSTALL" -d "r$round/a/b/c/d/e/f/$i" "r$round/a/b/c/d/e/f" || exit 1
			done
		) 2>>errors &
		pids+=($!)
	done
	for pid in "${pids[@]}"; do
		wait "$pid" || failed=1
	done
	[ ! -s errors ] || { cat errors; return 1; }
	[ "$failed" -eq 0 ]
	[ -d r150/a/b/c/d/e/f/6 ]
}

@test "mkdir finds the prefix made meanwhile: a directory is fine, anything else is EEXIST" {
	[ -n "${FAULTLIB:-}" ] || skip "no fault-injection library"
	# The first query misses what exists, as when another process makes it
	# between the query and the mkdir.
	mkdir -p a/b
	touch f
	run with_faults openat:ENOENT:2 "$INSTALL" -d -v a/b/c
	[ "$status" -eq 0 ]
	[ "$output" = "install: mkdir a/b/c" ]
	run with_faults openat:ENOENT:1 "$INSTALL" -d -v f
	[ "$status" -eq 71 ]
	[ "$output" = "install: mkdir f: File exists" ]
}

@test "-d through 1000 components under a low descriptor limit: each directory closed on the way" {
	local path
	path=$(printf 'a/%.0s' {1..1000})
	run bash -c 'ulimit -n 32 && exec "$@"' limited "$INSTALL" -d "$path"
	[ "$status" -eq 0 ] || { echo "$output"; return 1; }
	[ -d "$path" ]
}
