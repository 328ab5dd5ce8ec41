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

@test "a record beyond the file-size limit is refused before a byte of it is written, -d too; the file is not installed" {
	command -v prlimit >/dev/null || skip "needs prlimit"
	# A log 10 bytes short of a file-size limit of 1024 bytes.
	printf '#%1012s\n' '' >log
	cp log before
	printf 'old' >old
	# Rows: options and operands | what stays at the target
	refused() {
		# shellcheck disable=SC2086
		run --separate-stderr prlimit --fsize=1024 "$INSTALL" -L log $1
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: log: File too large" ]
		cmp log before
		case $2 in
		absent) [ ! -e t ] ;;
		old) [ "$(cat old)" = old ] ;;
		dir) [ -d d ] ;;
		esac
	}
	each_row refused <<-'EOF'
		abc t|absent
		-S abc old|old
		-l s abc t|absent
		-d d|dir
	EOF
	# A log that has reached the limit: -d ends with the message too,
	# never killed by SIGXFSZ.
	printf '#%1022s\n' '' >full
	run --separate-stderr prlimit --fsize=1024 "$INSTALL" -d -L full d2
	[ "$status" -eq 71 ] && [ "$stderr" = "install: full: File too large" ] || { echo "$status $stderr"; return 1; }
	# Where the record fits, it is written.
	"$INSTALL" -L log -m 4755 abc t2
	[ "$(wc -l <log)" -eq 2 ]
	tail -n 1 log | grep -q -E "^\./.*/t2 type=file .* mode=4755 size=3\$"
}

@test "a cut tail is removed by the next run that writes, with a warning; never made a record" {
	# Rows: the log before | bytes removed | lines kept
	cut_tail() {
		printf "$1" >log
		run --separate-stderr "$INSTALL" -L log abc t
		[ "$status" -eq 0 ]
		[ "$stderr" = "install: log: $2 bytes of a record cut short removed from its end" ]
		[ "$(head -n "$3" log)" = "$(printf "$1" | head -n "$3")" ]
		[ "$(wc -l <log)" -eq $(($3 + 1)) ]
		tail -n 1 log | grep -q -E "^\./.*/t type=file uname=[^ ]+ gname=[^ ]+ mode=0755 size=3\$"
	}
	each_row cut_tail <<-'EOF'
		./x type=fi|11|0
		./a type=dir mode=0755\n./usr/bin/su type=file uname=root gname=wheel mode=47|53|1
		./a type=dir\n./b type=dir\n.|1|2
	EOF
	# A whole log is kept as it is, without a warning.
	printf './a type=dir\n' >log
	run --separate-stderr "$INSTALL" -L log abc t
	[ "$status" -eq 0 ] && [ -z "$stderr" ] && [ "$(wc -l <log)" -eq 2 ] || return 1
	# A file that ends in more bytes without a newline than any record has
	# is no log that a run cut short: it is left whole, and nothing is
	# installed.
	rm t
	{ printf './a type=dir\n'; head -c 70000 /dev/zero; } >log
	cp log before
	run --separate-stderr "$INSTALL" -L log abc t
	[ "$status" -eq 71 ] && [ "$stderr" = "install: log: Inappropriate file type or format" ] || { echo "$status $stderr"; return 1; }
	cmp log before && [ ! -e t ]
}

# Whether every line of the log is a whole record of the kill test's.
whole_records() {
	bad=$(grep -c -v -E "^\./.*/d/(f[0-9]+|abc) type=file uname=[^ ]+ gname=[^ ]+ mode=0755 size=[03] tags=(\\\\043)+\$" log || true)
	[ "$bad" -eq 0 ] || { echo "$bad lines that are no whole record"; return 1; }
	# The tags are whole: 4000 escapes of 4 bytes.
	awk '{ if (length($0) - index($0, " tags=") - 5 != 16000) bad++ } END { exit bad > 0 }' log ||
		{ echo "a record's tags cut"; return 1; }
}

@test "runs killed at random points while they write leave no cut record behind" {
	# Records of about 16 KiB, which a kill can cut between two pages.
	tags=$(printf '#%.0s' $(seq 4000))
	mkdir d
	for i in $(seq 40); do : >"f$i"; done
	local cuts=0 round pid
	SECONDS=0
	for ((round = 0; round < 800 && cuts < 3 && SECONDS < 10; round++)); do
		"$INSTALL" -L log -T "$tags" f* d 2>>warnings &
		pid=$!
		sleep "0.00$((RANDOM % 9 + 1))"
		kill -KILL "$pid" 2>/dev/null || true
		wait "$pid" 2>/dev/null || true
		[ -s log ] && [ -n "$(tail -c 1 log)" ] && cuts=$((cuts + 1))
		# The log stays small: every tenth round, once it ends with a
		# newline, its records are checked and it starts afresh.
		if ((round % 10 == 9)) && [ -z "$(tail -c 1 log 2>/dev/null)" ]; then
			[ ! -e log ] || whole_records || return 1
			rm -f log
		fi
	done
	echo "$cuts cut records in $round rounds"
	# A run that is not killed takes away a cut left for it, and says so.
	# (A killed run may have removed a cut and died before its warning, so
	# the warnings of the killed runs are not counted.)
	local left=0
	[ -s log ] && [ -n "$(tail -c 1 log)" ] && left=1
	"$INSTALL" -L log -T "$tags" abc d 2>last
	whole_records
	if [ "$left" -eq 1 ]; then
		grep -q '^install: log: [0-9]* bytes of a record cut short removed from its end$' last
	else
		[ ! -s last ]
	fi
}

@test "a record taken back under the log's lock never takes another run's record with it" {
	require_strace
	[ "$(uname -m)" = x86_64 ] || skip "tells a wait for the lock by x86_64's number of flock"
	printf '#%1012s\n' '' >log
	cp log before
	# The first run's write is reported cut short and held up on its
	# return, before the take-back; the second run appends then.
	traced -f -qq -o slow.trace -e trace=writev -e inject=writev:retval=1:delay_exit=2000000:when=1 \
		"$INSTALL" -L log abc t 2>/dev/null &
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
	too_long() {
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" -L "$TMP/log" $1
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: $long/t: File name too long" ] ||
			[ "$stderr" = "install: $long/abc: File name too long" ]
		[ -z "$(ls -A "$long")" ]
		[ ! -s "$TMP/log" ]
	}
	each_row too_long <<-EOF
		abc $long/t
		abc $long
		-d $long/t
	EOF
}

@test "a hard link whose source's absolute form does not fit in a path is refused, and the link made is removed" {
	# The source, reached from a working directory of about 4000 bytes by
	# a relative path that passes 4095 bytes only once made absolute; the
	# target's path is short. The link is made before its record is.
	long=$(printf 'd%.0s' $(seq 200))
	deep=$TMP
	for _ in $(seq 20); do deep=$deep/$long; done
	mkdir -p "$deep" "$TMP/out"
	cd "$deep"
	mkdir "$long"
	cp "$TMP/abc" "$long/abc"
	run --separate-stderr "$INSTALL" -l h -L "$TMP/log" "$long/abc" "$TMP/out/t"
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: $long/abc: File name too long" ]
	[ -z "$(ls -A "$TMP/out")" ] || { echo "left: $(ls -A "$TMP/out")"; return 1; }
	[ ! -s "$TMP/log" ]
}

@test "-U: owner and group names of up to 255 bytes are logged whole, longer ones are unknown" {
	n255=$(printf 'u%.0s' $(seq 255))
	n256=${n255}u
	"$INSTALL" -U -L log -o "$n255" -g "$n255" abc t
	grep -q " uname=$n255 gname=$n255 " log
	# Rows: option | kind
	unknown() {
		rm -f log t
		run --separate-stderr "$INSTALL" -U -L log "$1" "$n256" abc t
		[ "$status" -eq 67 ]
		[ "$stderr" = "install: unknown $2 $n256" ]
		[ ! -e t ] && [ ! -s log ]
	}
	each_row unknown <<-'EOF'
		-o|user
		-g|group
	EOF
}
