#!/usr/bin/env bats
# install -L: a record never joins another, and whatever a record needs is
# checked before anything is installed: the absolute path, the names.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
	printf 'abc' >abc
}

teardown() {
	common_teardown
}

@test "a record cut short by a failing write is taken back; the next one stands on a line of its own" {
	command -v prlimit >/dev/null || skip "needs prlimit"
	# A log 10 bytes short of a file-size limit of 1024 bytes.
	printf '#%1012s\n' '' >log
	cp log before
	run --separate-stderr prlimit --fsize=1024 "$INSTALL" -L log abc t
	[ "$status" -eq 71 ]
	[[ "$stderr" = "install: log: "* ]]
	cmp log before
	"$INSTALL" -L log -m 4755 abc t2
	[ "$(wc -l <log)" -eq 2 ]
	tail -n 1 log | grep -q -E "^\./.*/t2 type=file .* mode=4755 size=3\$"
	# A log left ending in the middle of a line (a run killed while it
	# wrote): the next record starts on a line of its own.
	printf './x type=fi' >log
	"$INSTALL" -L log abc t3
	[ "$(wc -l <log)" -eq 2 ]
	tail -n 1 log | grep -q -E "^\./.*/t3 type=file "
}

@test "a record taken back under the log's lock never takes another run's record with it" {
	command -v prlimit >/dev/null || skip "needs prlimit"
	require_strace
	[ "$(uname -m)" = x86_64 ] || skip "tells a wait for the lock by x86_64's number of flock"
	printf '#%1012s\n' '' >log
	cp log before
	# The first run's write is cut short by its file-size limit and held
	# up on its return, before the take-back; the second run appends then.
	traced -f -qq -o slow.trace -e trace=writev -e inject=writev:delay_exit=2000000:when=1 \
		prlimit --fsize=1024 "$INSTALL" -L log abc t 2>/dev/null &
	local first=$!
	wait_for 10 grep -qs DELAYED slow.trace
	"$INSTALL" -L log -m 4755 abc t2 &
	local second=$!
	# It waits for the lock (system call 73) until the first run is done.
	wait_for 10 grep -qs '^73 ' "/proc/$second/syscall" || { kill "$second" 2>/dev/null; echo "no wait for the lock"; return 1; }
	local status=0
	wait "$first" || status=$?
	[ "$status" -eq 71 ]
	wait "$second"
	[ "$(head -n 1 log)" = "$(cat before)" ]
	[ "$(wc -l <log)" -eq 2 ]
	tail -n 1 log | grep -q -E "^\./.*/t2 type=file .* mode=4755 size=3\$"
}

@test "a target whose absolute form does not fit in a path is refused before anything is made" {
	# A working directory of about 4000 bytes, and a relative target that
	# passes 4095 bytes only once made absolute.
	long=$(printf 'd%.0s' $(seq 200))
	deep=$TMP
	for _ in $(seq 20); do deep=$deep/$long; done
	mkdir -p "$deep"
	cp abc "$deep/abc"
	cd "$deep"
	mkdir "$long"
	# Rows: operands
	while read -r args; do
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" -L "$TMP/log" $args
		[ "$status" -eq 71 ] || { echo "$args: $status $stderr"; return 1; }
		[ "$stderr" = "install: $long/t: File name too long" ] ||
			[ "$stderr" = "install: $long/abc: File name too long" ] || { echo "$stderr"; return 1; }
		[ -z "$(ls -A "$long")" ] || { echo "$args: made $(ls -A "$long")"; return 1; }
		[ ! -s "$TMP/log" ]
	done <<-EOF
		abc $long/t
		abc $long
		-d $long/t
	EOF
}

@test "-U: owner and group names of up to 255 bytes are logged whole, longer ones are unknown" {
	n255=$(printf 'u%.0s' $(seq 255))
	n256=${n255}u
	"$INSTALL" -U -L log -o "$n255" -g "$n255" abc t
	grep -q " uname=$n255 gname=$n255 " log
	# Rows: option | kind
	while read -r opt kind; do
		rm -f log t
		run --separate-stderr "$INSTALL" -U -L log "$opt" "$n256" abc t
		[ "$status" -eq 67 ] || { echo "$opt: $status $stderr"; return 1; }
		[ "$stderr" = "install: unknown $kind $n256" ]
		[ ! -e t ] && [ ! -s log ] || { echo "$opt: installed or logged"; return 1; }
	done <<-'EOF'
		-o user
		-g group
	EOF
}
