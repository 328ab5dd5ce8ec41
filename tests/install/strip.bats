#!/usr/bin/env bats
# install -s: the strip program (STRIPBIN, or "strip" from the path) runs on
# every installed file; -s -C keeps an old target equal to the stripped result.

bats_require_minimum_version 1.5.0

load ../lib/common
load install_helpers
load ../faultinject/faults

setup() {
	common_setup
	mkdir bin d
	# Strip stand-ins. Each records its name and arguments in calls.
	script ok 'printf "%s\n" stripped >"$1"'
	script noisy 'printf "%s\n" STRIPPING; printf "%s\n" stripped >"$1"'
	script fails 'echo "cannot strip $1" >&2; exit 3'
	script killed 'kill -KILL $$'
	script removes 'rm -f "$1"'
	script removes-target 'rm -f "${1%/*}/t"; printf "%s\n" stripped >"$1"'
	cp bin/ok bin/strip
	printf 'old\n' >d/t
	printf 'unstripped\n' >s
}

teardown() {
	common_teardown
}

# Writes the strip stand-in bin/$1 with the shell body $2.
script() {
	printf '#!/bin/sh\nprintf "%%s %%s\\n" "${0##*/}" "$*" >>"%s/calls"\n%s\n' "$TMP" "$2" >"bin/$1"
	chmod +x "bin/$1"
}

@test "STRIPBIN names the program; without it \"strip\" is found in the path" {
	for row in "$TMP/bin/ok:ok" "-:strip" "ok:ok"; do
		stripbin=${row%%:*} called=${row#*:}
		rm -f calls d/new
		if [ "$stripbin" = - ]; then
			PATH=$TMP/bin:$PATH run env -u STRIPBIN "$INSTALL" -s -m 644 s d/new
		else
			PATH=$TMP/bin:$PATH STRIPBIN=$stripbin run "$INSTALL" -s -m 644 s d/new
		fi
		[ "$status" -eq 0 ] || { echo "STRIPBIN $stripbin: $output"; return 1; }
		# One argument: the written path.
		[ "$(cat calls)" = "$called d/new" ]
		[ "$(cat d/new)" = stripped ]
		[ "$(stat -c %a d/new)" = 644 ]
	done
}

@test "on the safe route the temporary beside the target is stripped, then renamed" {
	STRIPBIN=$TMP/bin/ok run "$INSTALL" -S -s s d/t
	[ "$status" -eq 0 ]
	[[ $(cat calls) =~ ^ok\ d/INS@[A-Za-z0-9]{4}$ ]]
	[ "$(cat d/t)" = stripped ]
	no_temporary_in d
}

@test "the written path where only root or this user can change it; else a file in a private directory" {
	# Rows: target | what the strip program gets (a pattern) | TMPDIR. A
	# sticky directory that others may write is private for an entry of
	# this user's; a link is followed as the kernel follows it.
	mkdir -p sticky/d grp pub priv
	chmod 1777 sticky
	chmod 775 grp
	chmod 757 pub
	chmod 700 priv
	ln -s sticky/d lnk
	ln -s ../grp d/up
	local tmp=/tmp
	if is_root; then
		scratch_mount tmpfs "" other_fs
		chmod 700 other_fs
	fi
	written_at() {
		[ "$3" != "$TMP/other_fs" ] || [ -d other_fs ] || return 0
		rm -f calls "${1%/*}/t" priv/* other_fs/* 2>/dev/null || true
		TMPDIR=$3 STRIPBIN=$TMP/bin/ok run "$INSTALL" -s -m 640 s "$1"
		[ "$status" -eq 0 ]
		[[ $(cat calls) =~ ^ok\ $2$ ]]
		[ "$(cat "$1")" = stripped ]
		[ "$(stat -c %a "$1")" = 640 ]
		local arg
		arg=$(cut -d' ' -f2 calls)
		[ "$arg" = "$1" ] || [ ! -e "${arg%/*}" ]
		no_temporary_in "${1%/*}"
	}
	each_row written_at <<-EOF
		d/t|d/t|
		sticky/d/t|sticky/d/t|
		lnk/t|lnk/t|
		d/../d/t|d/../d/t|
		$TMP/d/t|$TMP/d/t|
		grp/t|$tmp/INS@[A-Za-z0-9]{6}/t|
		pub/t|$tmp/INS@[A-Za-z0-9]{6}/t|
		d/up/t|$tmp/INS@[A-Za-z0-9]{6}/t|
		grp/t|$TMP/priv/INS@[A-Za-z0-9]{6}/t|$TMP/priv
		grp/t|$tmp/INS@[A-Za-z0-9]{6}/t|$TMP/pub
		grp/t|$TMP/other_fs/INS@[A-Za-z0-9]{6}/t|$TMP/other_fs
	EOF
	[ -z "$(ls -A priv)" ]
}

@test "a result from the private directory gets the mode asked, whatever mode the strip program gave it" {
	# The strip program puts a new file of mode 755 in place of the one it
	# got; install -m 755 must not take that for the mode of what it
	# brings from the private directory, mode 600 on the way.
	mkdir grp priv
	chmod 775 grp
	script new755 'printf stripped >"$1.n" && chmod 755 "$1.n" && mv -f "$1.n" "$1"'
	local route
	for route in "" -S; do
		rm -f grp/*
		TMPDIR=$TMP/priv STRIPBIN=$TMP/bin/new755 run "$INSTALL" $route -s -m 755 s grp/t
		[ "$status" -eq 0 ] || { echo "$route: $output"; return 1; }
		[ "$(cat grp/t)" = stripped ] && [ "$(stat -c %a grp/t)" = 755 ] || { echo "$route: $(stat -c %a grp/t)"; return 1; }
	done
}

@test "a result from the private directory gets the owner and group the target's directory gave the written file" {
	[ "$(id -u)" -eq 0 ] || skip "needs root to give the directory a group of its own"
	# A group-writable directory of another group, whose files take that
	# group (set-group-ID): so it is for the file written there, stripped
	# or not, wherever the strip program worked.
	mkdir grp priv
	chgrp 4242 grp
	chmod 2775 grp
	scratch_mount tmpfs "" other_fs
	chmod 700 other_fs
	local tmpdir route
	for tmpdir in "$TMP/priv" "$TMP/other_fs"; do
		for route in "" -S; do
			rm -f grp/*
			printf 'old\n' >grp/t
			TMPDIR=$tmpdir STRIPBIN=$TMP/bin/ok run "$INSTALL" $route -s -m 755 s grp/t
			[ "$status" -eq 0 ] || { echo "$tmpdir $route: $output"; return 1; }
			[[ $(cat calls) =~ ^ok\ $tmpdir/INS@ ]] || { echo "$tmpdir $route: $(cat calls)"; return 1; }
			rm -f calls
			[ "$(stat -c '%u:%g %a' grp/t)" = "0:4242 755" ] || { echo "$tmpdir $route: $(stat -c '%u:%g %a' grp/t)"; return 1; }
		done
	done
}

@test "the private directory goes with whatever the strip program left in it, also on a signal" {
	# Rows: what the strip program does to the file $1 it gets | status.
	# A group-writable target directory sends it to the private directory,
	# made under TMPDIR.
	mkdir grp priv
	chmod 775 grp
	chmod 700 priv
	cleared() {
		script odd "$1"
		local route
		for route in "" -S; do
			rm -f grp/*
			printf 'old\n' >grp/t
			TMPDIR=$TMP/priv STRIPBIN=$TMP/bin/odd run "$INSTALL" $route -s s grp/t
			[ "$status" -eq "$2" ]
			[ -z "$(ls -A priv)" ]
		done
	}
	each_row cleared <<-'EOF'
		printf stripped >"$1"; printf x >"$1.tmp"|0
		printf stripped >"$1"; mkdir "${1%/*}/sub"|0
		printf stripped >"$1"; ln "$1" "$1.2"|71
		printf x >"$1.tmp"; kill -TERM $PPID; sleep 1|143
	EOF
}

@test "a result in the private directory that is no file of one link: status 71, the written file is removed" {
	# Rows: what the strip program puts in place of the file $1 it gets.
	# Nobody else could have put it there: what install wrote is still its
	# own, and goes.
	mkdir grp priv
	chmod 775 grp
	refused() {
		script odd "$1"
		local route
		for route in "" -S -b; do
			rm -f grp/*
			printf 'old\n' >grp/t
			TMPDIR=$TMP/priv STRIPBIN=$TMP/bin/odd run --separate-stderr "$INSTALL" $route -s s grp/t
			[ "$status" -eq 71 ]
			[[ $stderr =~ ^install:\ $TMP/priv/INS@[A-Za-z0-9]{6}/t:\ Inappropriate\ file\ type\ or\ format$ ]]
			no_temporary_in grp
			case $route in
			-S) [ "$(cat grp/t)" = old ] ;;
			-b) [ ! -e grp/t ]; [ "$(cat grp/t.old)" = old ] ;;
			*) [ ! -e grp/t ] ;;
			esac
			[ -z "$(ls -A priv)" ]
		done
	}
	each_row refused <<-'EOF'
		rm -f "$1"; mkdir "$1"
		rm -f "$1"; mkfifo "$1"
		printf stripped >"$1"; ln "$1" "$1.2"
	EOF
}

@test "-v: the line stands in order with the strip program's output, once" {
	# The direct route tells the install when the target is created, the
	# safe route when the stripped temporary is renamed over it.
	for row in ":install: s -> d/t|STRIPPING" "-S:STRIPPING|install: s -> d/t"; do
		route=${row%%:*} expected=${row#*:}
		STRIPBIN=$TMP/bin/noisy "$INSTALL" $route -v -s s d/t >out
		[ "$(cat out)" = "${expected/|/$'\n'}" ] || { echo "route '$route':"; cat out; return 1; }
	done
	# A child that fails to start the program must not repeat the line.
	STRIPBIN=$TMP/bin/missing "$INSTALL" -v -s s d/t2 >out 2>/dev/null || [ $? -eq 70 ]
	[ "$(cat out)" = "install: s -> d/t2" ]
}

@test "a strip program that fails, is killed or cannot be started: status 70, the written file is removed" {
	# program | expected messages (a pattern)
	rows=(
		"$TMP/bin/fails|cannot strip .*
install: wait: .*"
		"$TMP/bin/killed|install: wait: .*"
		"$TMP/bin/missing|install: exec\($TMP/bin/missing\): No such file or directory
install: wait: .*"
		"no-such-strip-program|install: exec\(no-such-strip-program\): No such file or directory
install: wait: .*"
		"|install: exec\(\): No such file or directory
install: wait: .*"
	)
	for row in "${rows[@]}"; do
		program=${row%%|*} pattern=${row#*|}
		for route in "" -S -b; do
			printf 'old\n' >d/t
			rm -f d/t.old
			# A PATH of directories the search may enter, not the
			# caller's, which may hold one it may not.
			PATH=/usr/bin:/bin STRIPBIN=$program run "$INSTALL" $route -s s d/t
			[ "$status" -eq 70 ] || { echo "'$program' route '$route': $status $output"; return 1; }
			[[ $output =~ ^$pattern$ ]] || { echo "'$program' route '$route': $output"; return 1; }
			no_temporary_in d
			case $route in
			-S) [ "$(cat d/t)" = old ] ;; # the old target is untouched
			-b) [ ! -e d/t ]; [ "$(cat d/t.old)" = old ] ;;
			*) [ ! -e d/t ] ;; # the old target was removed before the copy
			esac
		done
	done
}

@test "a strip program that removes the file: \"stripping\" names the target" {
	for route in "" -S; do
		printf 'old\n' >d/t
		STRIPBIN=$TMP/bin/removes run "$INSTALL" $route -s s d/t
		[ "$status" -eq 71 ]
		[ "$output" = "install: stripping d/t: No such file or directory" ]
		no_temporary_in d
	done
	[ "$(cat d/t)" = old ]
}

@test "-s -C: a stripped result equal to the old target keeps it when it has one link" {
	printf 'stripped\n' >d/t
	chmod 644 d/t
	touch -d '2001-02-03 04:05:06' d/t
	ino=$(inode d/t)
	STRIPBIN=$TMP/bin/ok run "$INSTALL" -C -s -v -m 600 s d/t
	[ "$status" -eq 0 ]
	[ -z "$output" ]
	[ -s calls ]
	[ "$(inode d/t)" = "$ino" ]
	[ "$(stat -c %Y d/t)" = "$(date -d '2001-02-03 04:05:06' +%s)" ]
	[ "$(stat -c %a d/t)" = 600 ]
	no_temporary_in d

	# A different stripped result replaces it.
	printf 'other\n' >d/t
	STRIPBIN=$TMP/bin/ok run "$INSTALL" -C -s s d/t
	[ "$status" -eq 0 ]
	[ "$(cat d/t)" = stripped ]
	[ "$(inode d/t)" != "$ino" ]
	no_temporary_in d
}

@test "-s -C: with two links the target gets a file of its own, with the old times" {
	printf 'stripped\n' >d/t
	chmod 640 d/t
	ln d/t d/link
	touch -d '2001-02-03 04:05:06.75' d/t
	ino=$(inode d/t)
	STRIPBIN=$TMP/bin/ok run "$INSTALL" -C -s -m 644 s d/t
	[ "$status" -eq 0 ]
	# Both times, in whole seconds; the access time is read before anything
	# reads the file and so moves it.
	old_times=$(date -d '2001-02-03 04:05:06' '+%Y-%m-%d %H:%M:%S.000000000 %z')
	[ "$(stat -c %x d/t)" = "$old_times" ]
	[ "$(stat -c %y d/t)" = "$old_times" ]
	[ "$(inode d/t)" != "$ino" ]
	[ "$(inode d/link)" = "$ino" ]
	[ "$(cat d/t)" = stripped ]
	[ "$(stat -c %a d/t)" = 644 ]
	[ "$(stat -c %a d/link)" = 640 ]
	no_temporary_in d
}

@test "-s -C on a missing target: no comparison, the direct route" {
	STRIPBIN=$TMP/bin/ok run traced -f -qq -o trace -e trace=%file "$INSTALL" -C -s s d/new
	[ "$status" -eq 0 ]
	[ "$(cat d/new)" = stripped ]
	refute grep INS@ trace
}

@test "the strip program removes the old target: the open for the comparison fails, the temporary is removed" {
	STRIPBIN=$TMP/bin/removes-target run "$INSTALL" -C -s s d/t
	[ "$status" -eq 71 ]
	[ "$output" = "install: d/t: No such file or directory" ]
	# The stripped temporary is the job's: the failure removes it.
	no_temporary_in d
}

@test "DONTSTRIP: no strip program runs" {
	DONTSTRIP= STRIPBIN=$TMP/bin/fails run "$INSTALL" -s s d/t
	[ "$status" -eq 0 ]
	[ "$output" = "install: DONTSTRIP set - will not strip installed binaries" ]
	[ "$(cat d/t)" = unstripped ]
	[ ! -e calls ]
}

@test "fork fails under a process limit: status 75, the written file is removed" {
	require_root
	command -v prlimit >/dev/null || skip "prlimit missing"
	chmod 755 "$TMP"
	chown nobody d
	chmod 644 s
	# prlimit, running as nobody, starts install: a copy that nobody can
	# reach, wherever the build lies.
	mkdir -m 755 prog
	cp "$INSTALL" prog/install
	chmod 755 prog/install
	for route in "" -S; do
		printf 'old\n' >d/t
		chown nobody d/t
		# (A sanitizer's leak checker needs a thread of its own: off.)
		ASAN_OPTIONS=$(asan_options detect_leaks=0) run as_nobody prlimit --nproc=1 prog/install $route -s s d/t
		[ "$status" -eq 75 ] || { echo "route '$route': $status $output"; return 1; }
		[ "$output" = "install: fork: Resource temporarily unavailable" ]
		no_temporary_in d
		if [ -z "$route" ]; then [ ! -e d/t ]; else [ "$(cat d/t)" = old ]; fi
	done
}

@test "a caller that ignores SIGCHLD still gets the stripped file" {
	command -v perl >/dev/null || skip "perl missing"
	STRIPBIN=$TMP/bin/ok run perl -e '$SIG{CHLD} = "IGNORE"; exec @ARGV or die' "$INSTALL" -S -s s d/t
	[ "$status" -eq 0 ] || { echo "$status $output"; return 1; }
	[ -z "$output" ]
	[ "$(cat d/t)" = stripped ]
	no_temporary_in d
}

@test "wait fails: status 70, the written file removed" {
	[ -n "${FAULTLIB:-}" ] || skip "no fault-injection library"
	# The failed wait does not wait for the child: a stand-in that leaves
	# the file alone keeps it from writing after the removal.
	script leaves 'exit 0'
	for route in "" -S; do
		printf 'old\n' >d/t
		STRIPBIN=$TMP/bin/leaves run with_faults waitpid:ECHILD:1 "$INSTALL" $route -s s d/t
		[ "$status" -eq 70 ] || { echo "route '$route': $status $output"; return 1; }
		[ "$output" = "install: wait: No child processes" ]
		no_temporary_in d
		if [ -z "$route" ]; then [ ! -e d/t ]; else [ "$(cat d/t)" = old ]; fi
	done
}

@test "the real strip program on a compiled ELF file" {
	command -v cc >/dev/null || skip "no C compiler"
	command -v strip >/dev/null || skip "no strip program"
	printf 'int main(void) { return 42; }\n' >prog.c
	cc -g -o prog prog.c
	readelf -S prog | grep -q '\.symtab'
	run env -u STRIPBIN "$INSTALL" -s prog d/prog
	[ "$status" -eq 0 ]
	readelf -S d/prog | refute grep -q -e '\.symtab' -e '\.debug'
	[ "$(stat -c %s d/prog)" -lt "$(stat -c %s prog)" ]
	run d/prog
	[ "$status" -eq 42 ]

	# -C: the stripped result equals what is installed, so it stays.
	ino=$(inode d/prog)
	run env -u STRIPBIN "$INSTALL" -C -s prog d/prog
	[ "$status" -eq 0 ]
	[ "$(inode d/prog)" = "$ino" ]
}

@test "-s -C: fstat of the stripped temporary fails (it is removed), setting its times fails (no error)" {
	[ -n "${FAULTLIB:-}" ] || skip "no fault-injection library"
	# statx: the target, the source by name and by its descriptor, the
	# temporary before the strip, then the stripped temporary.
	STRIPBIN=$TMP/bin/ok run with_faults statx:EIO:5 "$INSTALL" -C -s s d/t
	[ "$status" -eq 71 ]
	[[ $output =~ ^install:\ d/INS@[A-Za-z0-9]{4}:\ Input/output\ error$ ]] || { echo "$output"; return 1; }
	[ "$(cat d/t)" = old ]
	no_temporary_in d
	# Failing to give the old times to the stripped copy is no error.
	printf 'stripped\n' >d/t
	ln d/t d/link
	touch -d '2001-02-03 04:05:06' d/t
	STRIPBIN=$TMP/bin/ok run with_faults futimens:EPERM:1 "$INSTALL" -C -s s d/t
	[ "$status" -eq 0 ]
	[ -z "$output" ]
	[ "$(stat -c %i d/t)" != "$(stat -c %i d/link)" ]
	[ "$(stat -c %Y d/t)" -gt "$(date -d '2001-02-03 04:05:06' +%s)" ]
}

@test "the strip program inherits no descriptor of install, on every route" {
	# The stand-in lists what its descriptors lead to (its own script aside).
	script fds 'for f in /proc/$$/fd/*; do readlink "$f"; done >"'"$TMP"'/fds"; printf "%s\n" stripped >"$1"'
	mkdir db w
	printf 'root:*:0:0::/root:/bin/sh\nbuilder:*:1234:1234::/home/builder:/bin/sh\n' >db/passwd
	printf 'wheel:*:0:\nstaff:*:1234:\n' >db/group
	# Rows: FAULTS (empty for none) | options and operands. The rewrite in
	# place is the route of an old target that cannot be removed.
	none_inherited() {
		rm -f fds w/s
		printf 'old\n' >d/t
		local ino
		ino=$(stat -c %i d/t)
		# shellcheck disable=SC2086
		if [ -z "$1" ]; then
			STRIPBIN=$TMP/bin/fds run "$INSTALL" $2
		else
			STRIPBIN=$TMP/bin/fds run with_faults "$1" "$INSTALL" $2
		fi
		[ "$status" -eq 0 ]
		# The strip program ran; with the fault, on the file rewritten in place.
		[ -s fds ]
		[ -z "$1" ] || [ "$(stat -c %i d/t)" = "$ino" ]
		# A descriptor of install's: the lines printed name it.
		if grep -v -e "^$TMP/bin/fds\$" -e "^$TMP/fds\$" fds | grep "^$TMP"; then return 1; fi
	}
	each_row none_inherited <<-EOF
		|-s s d/new
		|-s s w/
		|-s s d/t
		|-S -s s d/t
		|-s -C s d/t
		unlinkat:EBUSY:1|-s s d/t
		|-U -N db -o builder -g staff -s s d/t
		|-U -N db -o builder -g staff -s s w/
	EOF
}

@test "-D -L: a path that fits as given but not as the kernel reaches it after a rename fails with ENAMETOOLONG" {
	# The strip program renames the target's directory to a longer name:
	# the log then names the entry where it is, joined to -D's directory,
	# which is past the path limit though the target operand is not.
	local dir leaf longer
	longer=$(printf 'n%.0s' {1..120})
	script renames "mv stage/d stage/$longer"
	dir=$(long_dir 3780)
	cd "$dir"
	mkdir -p stage/d
	leaf=$(printf 'l%.0s' {1..200})
	printf 'x\n' >s
	STRIPBIN=$TMP/bin/renames run --separate-stderr "$INSTALL" -s -D stage -L log s "stage/d/$leaf"
	[ "$status" -eq 71 ] || { echo "$status $stderr"; return 1; }
	[[ $stderr == "install: $PWD/stage/d/$leaf: File name too long" ]] || { echo "$stderr"; return 1; }
	[ ! -s log ]
	# The entry that could not be logged goes, as any other entry whose
	# record cannot be written.
	[ -z "$(ls -A "stage/$longer")" ] || { ls -A "stage/$longer"; return 1; }
}
