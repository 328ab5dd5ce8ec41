#!/usr/bin/env bats
# install -b and -B: the replaced target is kept under its backup name, on the
# direct route and on the safe route (-S).

load ../lib/common
load install_helpers

setup() {
	common_setup
	printf 'old\n' >t
	printf 'new\n' >s
}

teardown() {
	common_teardown
}

@test "-b and -B keep the old target, which moves by rename, on both routes" {
	for route in "" -S; do
		for opt in -b "-B .bak" "-b -B ~"; do
			case $opt in
			-b) suffix=.old ;;
			"-B .bak") suffix=.bak ;;
			*) suffix="~" ;;
			esac
			printf 'old\n' >t
			chmod 640 t
			touch -d '2001-02-03 04:05:06' t
			old_ino=$(inode t)
			# shellcheck disable=SC2086
			run "$INSTALL" $route $opt -m 600 s t
			[ "$status" -eq 0 ] || { echo "route '$route' opt '$opt': $output"; return 1; }
			[ -z "$output" ]
			[ "$(cat t)" = new ]
			[ "$(cat "t$suffix")" = old ]
			# The backup is the old file itself: inode, mode and times.
			[ "$(inode "t$suffix")" = "$old_ino" ]
			[ "$(stat -c %a "t$suffix")" = 640 ]
			[ "$(stat -c %Y "t$suffix")" = "$(date -d '2001-02-03 04:05:06' +%s)" ]
			[ "$(stat -c %a t)" = 600 ]
			no_temporary_in .
			rm -f "t$suffix"
		done
	done
}

@test "an existing backup is replaced; -v tells the backup before the install" {
	for route in "" -S; do
		printf 'old\n' >t
		printf 'stale\n' >t.old
		run "$INSTALL" $route -v -b s t
		[ "$status" -eq 0 ]
		[ "$output" = $'install: t -> t.old\ninstall: s -> t' ] || { echo "route '$route': $output"; return 1; }
		[ "$(cat t.old)" = old ]
		[ "$(cat t)" = new ]
	done
}

@test "a directory of the backup's name: status 71, the old target stays, no temporary" {
	mkdir t.old
	for route in "" -S; do
		run "$INSTALL" $route -b s t
		[ "$status" -eq 71 ]
		[ "$output" = "install: rename: t to t.old: Is a directory" ] || { echo "route '$route': $output"; return 1; }
		[ "$(cat t)" = old ]
		[ -d t.old ]
		no_temporary_in .
	done
}

@test "a backup name of 4095 bytes fits, one of 4096 is too long" {
	name=tttttttttt
	for route in "" -S; do
		# 4080 + '/' + 10 + ".old": 4095 bytes.
		dir=$(long_dir 4080)
		printf 'old\n' >"$dir/$name"
		run "$INSTALL" $route -b s "$dir/$name"
		[ "$status" -eq 0 ] || { echo "route '$route': $output"; return 1; }
		[ "$(cat "$dir/$name")" = new ]
		[ "$(cat "$dir/$name.old")" = old ]
		no_temporary_in "$dir"

		# One byte more: refused before anything is moved.
		dir=$(long_dir 4081)
		printf 'old\n' >"$dir/$name"
		run "$INSTALL" $route -b s "$dir/$name"
		[ "$status" -eq 71 ]
		[ "$output" = "install: $dir/$name: backup filename too long" ]
		[ "$(cat "$dir/$name")" = old ]
		[ ! -e "$dir/$name.old" ]
		no_temporary_in "$dir"
		rm -rf "${dir%%/*}"
	done
}

@test "-b with a suffix that makes the name too long, and -b on a new target" {
	long=$(printf 'x%.0s' {1..4095})
	run "$INSTALL" -S -B "$long" s t
	[ "$status" -eq 71 ]
	[ "$output" = "install: t: backup filename too long" ]
	[ "$(cat t)" = old ]
	no_temporary_in .

	# No old target: nothing to back up.
	run "$INSTALL" -v -b s fresh
	[ "$status" -eq 0 ]
	[ "$output" = "install: s -> fresh" ]
	[ ! -e fresh.old ]
}
