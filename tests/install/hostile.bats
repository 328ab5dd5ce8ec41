#!/usr/bin/env bats
# install run by root on a directory that a second, unprivileged user owns:
# that user plants and swaps links and files while install works, the window
# held open by strace delaying one system call's return (which changes no
# result). Whatever the other user does, root touches no file outside the
# target: the victim keeps its contents, owner, mode and attributes.

bats_require_minimum_version 1.5.0

load ../lib/common
load ../lib/second_user
load install_helpers
load ../faultinject/faults

setup() {
	common_setup
	require_root
	require_strace
	second_user_create
	chmod 755 "$TMP"
	mkdir w
	chown "$OTHER_UID:$OTHER_GID" w
	printf 'victim\n' >victim
	chmod 644 victim
	mkdir victimdir
	chmod 755 victimdir
	printf 'new contents\n' >s
	ATTACKER=
	FSMNT=
	LOOPDEV=
}

teardown() {
	[ -z "$ATTACKER" ] || kill -KILL "$ATTACKER" 2>/dev/null || true
	second_user_remove
	if [ -n "$FSMNT" ]; then
		umount "$FSMNT" 2>/dev/null || umount -l "$FSMNT" 2>/dev/null || true
	fi
	# Only the device this test attached.
	[ -z "$LOOPDEV" ] || losetup -d "$LOOPDEV" || true
	common_teardown
}

# Runs the command with the return of the WHEN-th call of SYSCALL delayed by
# USEC microseconds. The call shows in $TMP/slow.trace, marked DELAYED, as
# soon as the delay begins (see IN_WINDOW).
slowed() {
	local syscall=$1 when=$2 usec=$3
	shift 3
	rm -f "$TMP/slow.trace"
	traced -f -e quiet=attach,personality,exit,path-resolution -o "$TMP/slow.trace" -e trace="$syscall" \
		-e inject="$syscall:delay_exit=$usec:when=$when" "$@"
}

# Runs the command with the signal SIG sent to it as the WHEN-th call of
# SYSCALL returns (the call done); the trace goes to $TMP/signal.trace.
signalled() {
	local syscall=$1 when=$2 sig=$3
	shift 3
	rm -f "$TMP/signal.trace"
	traced -f -e quiet=attach,personality,exit,path-resolution -o "$TMP/signal.trace" -e trace="$syscall" \
		-e inject="$syscall:signal=$sig:when=$when" "$@"
}

# The trace of signalled shows a call of SYSCALLS (comma-separated), and
# then the signal SIG; with a third argument "made", a call that succeeded.
# A copy's call is made on the temporary; a link's must have made it.
took_signal() {
	local calls=${1//,/|} result=
	[ "${3:-}" != made ] || result=' += 0$'
	grep -Eq "^[0-9]+ +($calls)\(.*\)$result" "$TMP/signal.trace" &&
		grep -q -- "--- SIG$2 " "$TMP/signal.trace" || { cat "$TMP/signal.trace"; return 1; }
}

# The shell test that holds once the delayed call has returned into its delay.
IN_WINDOW='grep -qs DELAYED slow.trace'

# Starts, as the other user, a script that waits (polling, at most 10 s)
# until the shell test $1 holds, then runs $2; both see $TMP as the current
# directory.
attack_when() {
	rm -f "$TMP/slow.trace"
	as_other bash -c 'for ((i = 0; i < 1000; i++)); do
		if eval "$1"; then eval "$2"; exit; fi
		sleep 0.01
	done; exit 1' attack "$1" "$2" &
	ATTACKER=$!
}

# The attacker has done its work (or gave up: then the test fails).
attack_done() {
	wait "$ATTACKER"
	local rc=$?
	ATTACKER=
	[ "$rc" -eq 0 ] || { echo "the attack never ran"; return 1; }
}

victim_untouched() {
	[ "$(cat victim)" = victim ] || { echo "victim written"; return 1; }
	[ "$(stat -c '%u:%g %a' victim)" = "0:0 644" ] || { echo "victim: $(stat -c '%u:%g %a' victim)"; return 1; }
	[ -z "$(lsattr -d victim 2>/dev/null | cut -d' ' -f1 | tr -d -- '-e')" ] || { echo "victim attributes"; return 1; }
	[ "$(stat -c '%u:%g %a' victimdir)" = "0:0 755" ] && [ -z "$(ls -A victimdir)" ] ||
		{ echo "victimdir: $(stat -c '%u:%g %a' victimdir) $(ls -A victimdir)"; return 1; }
}

# Runs the function ROW for each line of standard input, its fields split
# at '|', all rows at once (each waits on its own window), each in a
# directory of its own laid out as setup lays out $TMP, which TMP then
# names. Fails with the output of the rows that failed.
side_by_side() {
	local row=$1 line n=0 i failed=0 dir
	local -a pids=() fields
	while IFS= read -r line; do
		[ -n "$line" ] || continue
		n=$((n + 1))
		dir=$TMP/row$n
		mkdir "$dir" "$dir/w" "$dir/victimdir"
		chown "$OTHER_UID:$OTHER_GID" "$dir/w"
		cp -p victim s "$dir"
		IFS='|' read -r -a fields <<<"$line"
		(
			cd "$dir" || exit 1
			TMP=$dir
			ATTACKER=
			"$row" "${fields[@]}"
		) >"$dir.out" 2>&1 &
		pids+=($!)
	done
	for ((i = 1; i <= n; i++)); do
		wait "${pids[i - 1]}" || { echo "row $i failed: $(cat "$TMP/row$i.out")"; failed=1; }
	done
	return "$failed"
}

# The file at $1 is a regular file of root's that holds the new contents.
installed_at() {
	[ -f "$1" ] && [ ! -L "$1" ] && [ "$(cat "$1")" = "new contents" ]
}

# One row of the test below: the call delayed | options.
planted_after_removal() {
	local syscall=$1 opts=${2:-}
	printf 'old\n' >w/t
	attack_when "$IN_WINDOW" 'ln -s ../victim w/t'
	# shellcheck disable=SC2086
	run slowed "$syscall" 1 300000 "$INSTALL" $opts -o "$OTHER" -m 4755 s w/t
	attack_done
	[ "$status" -eq 0 ] || { echo "$opts: $output"; return 1; }
	installed_at w/t
	victim_untouched
}

@test "a link planted between the removal of the old target and the creation is removed, not followed" {
	# The old target is removed (unlink) or moved to its backup (rename).
	side_by_side planted_after_removal <<-'EOF'
		unlinkat|
		renameat|-b
	EOF
}

@test "a dangling link at the target is replaced like an old target, never followed" {
	# Rows: options | source | target operand | what the backup is. The
	# link is w/s, the target of both forms.
	replaced() {
		rm -rf w/* absent
		as_other ln -s ../absent w/s
		# shellcheck disable=SC2086
		STRIPBIN=true run "$INSTALL" $1 -o "$OTHER" "$2" "$3"
		[ "$status" -eq 0 ]
		[ ! -e absent ]
		[ ! -L absent ]
		[ -f w/s ]
		[ ! -L w/s ]
		[ "$(stat -c %u w/s)" = "$OTHER_UID" ]
		if [ "$2" = s ]; then installed_at w/s; else [ ! -s w/s ]; fi
		case $4 in
		link) [ "$(readlink w/s.old)" = ../absent ] ;;
		*) [ ! -e w/s.old ]; [ ! -L w/s.old ] ;;
		esac
		no_temporary_in w
	}
	each_row replaced <<-'EOF'
		|s|w/s|
		-S|s|w/s|
		-C|s|w/s|
		-b|s|w/s|link
		-S -b|s|w/s|link
		-s -C|s|w/s|
		|/dev/null|w/s|
		-C|/dev/null|w/s|
		|s|w|
		-S -b|s|w|link
	EOF
}

# One row of the test below: link letter | the call whose return is
# delayed | options.
swapped_link_temporary() {
	local flags=$1 syscall=$2 opts=${3:-} swap='tmp=$(ls | grep INS@) && rm -f "$tmp" && ln -s ../victim "$tmp"'
	printf 'old\n' >w/t
	attack_when "$IN_WINDOW" "cd w && $swap"
	# shellcheck disable=SC2086
	run --separate-stderr slowed "$syscall" 1 300000 "$INSTALL" -l "$flags" $opts "$TMP/s" w/t
	attack_done
	[ "$status" -eq 71 ] || { echo "$flags $syscall: $status $stderr"; return 1; }
	[[ $stderr =~ ^install:\ w/INS@[A-Za-z0-9]{4}:\ Inappropriate\ file\ type\ or\ format$ ]] || { echo "$stderr"; return 1; }
	[ "$(cat w/t)" = old ] && [ ! -L w/t ] || return 1
	victim_untouched
}

@test "-l: a link's temporary swapped before it is owned or renamed is refused, the old target stays" {
	# Rows: link letter, the call whose return is delayed (the link just
	# made, the owner just given to it), options.
	side_by_side swapped_link_temporary <<-'EOF'
		s|symlinkat|-o 1 -g 1
		s|fchownat|-o 1 -g 1
		h|linkat|
	EOF
}

# One row of the test below: what the other user puts at the target.
swapped_after_rename() {
	local swap=$1
	printf 'old\n' >w/t
	# Right after the rename the other user replaces the target.
	attack_when "$IN_WINDOW" "rm -f w/t && $swap"
	run slowed renameat 1 300000 "$INSTALL" -S -o root -m 4755 -f nodump s w/t
	attack_done
	[ "$status" -eq 0 ] || { echo "$swap: $output"; return 1; }
	victim_untouched
	if [ ! -L w/t ]; then
		[ "$(stat -c '%u %a' w/t)" = "$OTHER_UID 644" ] || { echo "$swap: $(stat -c '%u %a' w/t)"; return 1; }
	fi
}

@test "-S: the target swapped after the rename is not re-owned or re-moded" {
	side_by_side swapped_after_rename <<-'EOF'
		ln -s ../victim w/t
		printf mine >w/t
	EOF
}

# One row of the test below: how the other user replaces the temporary.
swapped_before_rename() {
	local swap=$1
	printf 'old\n' >w/t
	# While the mode is being set, the other user replaces the temporary
	# in its directory.
	attack_when "$IN_WINDOW" "cd w && tmp=\$(ls | grep INS@) && $swap"
	run --separate-stderr slowed fchmod 1 300000 "$INSTALL" -S -o root -m 4755 s w/t
	attack_done
	[ "$status" -eq 71 ] || { echo "$swap: $status $stderr"; return 1; }
	[[ $stderr =~ ^install:\ w/INS@[A-Za-z0-9]{4}:\ Inappropriate\ file\ type\ or\ format$ ]] || { echo "$stderr"; return 1; }
	[ "$(cat w/t)" = old ]
	victim_untouched
	# Whatever the other user put there stays theirs, and not set-user-id.
	[ -z "$(find w -name 'INS@*' -perm -4000)" ]
}

@test "-S: a temporary swapped before the rename is refused, the old target stays" {
	side_by_side swapped_before_rename <<-'EOF'
		rm -f "$tmp" && ln -s ../victim "$tmp"
		printf mine >mine && mv -f mine "$tmp"
	EOF
}

# Runs the strip tests of what another user puts at the written name in $1,
# a directory of theirs: the strip program lets them replace the written
# file's name there (the temporary under -S) with a link, a file of their
# own, or a 0600 file of root's that was in the directory before, and then
# strips the file it was given. Whatever they put there is never installed:
# the target is the stripped file, and the strip program's own directory is
# gone afterwards.
strip_swaps() {
	local d=$1 swap route n
	mkdir -p bin
	for swap in 'mv -f secret "$1"' 'ln -sf "$TMP/victim" "$1"' 'printf mine >"$1.x" && mv -f "$1.x" "$1"'; do
		cat >bin/strip <<-EOF
			#!/bin/sh
			cd "$d" || exit 1
			n=t
			for f in INS@*; do [ -e "\$f" ] && n=\$f; done
			TMP=$TMP setpriv --reuid=$OTHER_UID --regid=$OTHER_GID --clear-groups sh -c '$swap' sh "\$n"
			printf 'stripped\n' >>"\$1"
			printf '%s\n' "\$1" >"$TMP/arg"
		EOF
		chmod 755 bin/strip
		for route in "" -S; do
			rm -f "$d"/* arg
			printf 'old\n' >"$d/t"
			printf 'secret\n' >"$d/secret"
			chmod 600 "$d/secret"
			STRIPBIN=$TMP/bin/strip run --separate-stderr "$INSTALL" $route -s -o root -m 4755 s "$d/t"
			[ "$status" -eq 0 ] || { echo "$route $swap: $status $stderr"; return 1; }
			[ -f "$d/t" ] && [ ! -L "$d/t" ] && [ "$(cat "$d/t")" = "$(printf 'new contents\nstripped')" ] ||
				{ echo "$route $swap: $(ls -l "$d"; cat "$d/t")"; return 1; }
			[ "$(stat -c '%u %a' "$d/t")" = "0 4755" ]
			for n in "$d"/*; do
				[ "$(cat "$n")" != secret ] || [ "$(stat -c '%u %a' "$n")" = "0 600" ] ||
					{ echo "$route $swap: $n: $(stat -c '%u %a' "$n")"; return 1; }
			done
			no_temporary_in "$d"
			[ ! -e "$(dirname "$(cat arg)")" ] || { echo "left: $(cat arg)"; return 1; }
			victim_untouched
		done
	done
}

@test "-s: what another user puts at the written name while the strip program runs is never installed" {
	strip_swaps "$TMP/w"
}

@test "-s: the same on ext4 without birth times (128-byte inodes)" {
	[ -e /dev/loop-control ] || skip "no loop devices: /dev/loop-control is missing"
	command -v mkfs.ext4 >/dev/null || skip "mkfs.ext4 is not installed"
	truncate -s 32M ext4.img
	mkfs.ext4 -q -I 128 ext4.img >mkfs.out 2>&1 || skip "mkfs.ext4 failed: $(cat mkfs.out)"
	LOOPDEV=$(losetup -f --show "$TMP/ext4.img" 2>err) || skip "no loop device could be attached: $(cat err)"
	mkdir nb
	mount "$LOOPDEV" nb 2>err || skip "cannot mount the ext4 image: $(cat err)"
	FSMNT=$TMP/nb
	mkdir nb/w
	chown "$OTHER_UID:$OTHER_GID" nb/w
	touch nb/w/probe
	[ "$(stat -c %W nb/w/probe)" = 0 ] || skip "this ext4 keeps birth times even with 128-byte inodes"
	rm nb/w/probe
	strip_swaps "$TMP/nb/w"
}

@test "-s: a directory on the way swapped for a link while the strip program runs changes nothing where it leads" {
	mkdir bin
	# Root's strip program, given the path as text, writes to it; the other
	# user swaps the target's directory for a link meanwhile.
	cat >bin/strip <<-EOF
		#!/bin/sh
		cd "$TMP" && setpriv --reuid=$OTHER_UID --regid=$OTHER_GID --clear-groups sh -c 'mv w/d w/d.old && ln -s ../victimdir w/d'
		printf 'stripped\n' >>"\$1"
	EOF
	chmod 755 bin/strip
	local route
	for route in "" -S "-S -b"; do
		rm -rf w/* victimdir/*
		as_other mkdir w/d
		as_other sh -c "printf 'old\n' >w/d/t"
		STRIPBIN=$TMP/bin/strip run --separate-stderr "$INSTALL" $route -s -o root -m 4755 s w/d/t
		[ "$status" -eq 0 ] || { echo "$route: $status $stderr"; return 1; }
		victim_untouched || { echo "$route"; return 1; }
		[ "$(cat w/d.old/t)" = "$(printf 'new contents\nstripped')" ] || { echo "$route: $(cat w/d.old/t)"; return 1; }
		[ "$(stat -c '%u %a' w/d.old/t)" = "0 4755" ]
		no_temporary_in w/d.old
	done
}

@test "-s: a \"..\" out of another user's directory moved while the strip program runs changes nothing where it leads" {
	mkdir bin st st/b
	chmod 1777 st
	as_other mkdir st/w st/evil
	# Root's strip program gets ../b/t, taken from the other user's working
	# directory st/w; the other user moves st/w (theirs, in a sticky
	# directory) into a directory of theirs where b leads elsewhere.
	cat >bin/strip <<-EOF
		#!/bin/sh
		(cd "$TMP" && setpriv --reuid=$OTHER_UID --regid=$OTHER_GID --clear-groups sh -c 'mv st/w st/evil/w && ln -s "$TMP/victimdir" st/evil/b')
		printf 'stripped\n' >>"\$1"
	EOF
	chmod 755 bin/strip
	local route
	for route in "" -S; do
		rm -rf st/b/* st/evil/* victimdir/*
		[ -d st/w ] || as_other mkdir st/w
		STRIPBIN=$TMP/bin/strip run --separate-stderr env -C "$TMP/st/w" "$INSTALL" $route -s -o root -m 4755 "$TMP/s" ../b/t
		[ "$status" -eq 0 ] || { echo "$route: $status $stderr"; return 1; }
		victim_untouched || { echo "$route"; return 1; }
		[ "$(cat st/b/t)" = "$(printf 'new contents\nstripped')" ] || { echo "$route: $(cat st/b/t)"; return 1; }
		[ "$(stat -c '%u %a' st/b/t)" = "0 4755" ]
		no_temporary_in st/b
	done
}

@test "-d: a directory just made and swapped for a link stops the walk" {
	attack_when "$IN_WINDOW" 'mv w/a w/a.moved && ln -s ../victimdir w/a'
	run --separate-stderr slowed mkdirat 1 300000 "$INSTALL" -d -o "$OTHER" -m 700 w/a/b/c
	attack_done
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: mkdir w/a: Not a directory" ]
	victim_untouched
}

@test "-d: a parent that can be searched but not read is walked through" {
	cp "$INSTALL" ./install
	chmod 755 install
	mkdir base
	chmod 711 base
	mkdir base/mine
	chown "$OTHER_UID:$OTHER_GID" base/mine
	run as_other ./install -d -m 750 base/mine/x/y
	[ "$status" -eq 0 ] || { echo "$output"; return 1; }
	[ "$(stat -c '%u %a' base/mine/x/y)" = "$OTHER_UID 750" ]
}

@test "-C: a named pipe swapped in for the target is warned about, not waited on" {
	printf 'old\n' >w/t
	chown "$OTHER_UID" w/t
	# The target was checked; the source is opened before the target is
	# opened to compare.
	attack_when "$IN_WINDOW" 'rm -f w/t && mkfifo w/t'
	ASAN_OPTIONS=$(asan_options detect_leaks=0) run --separate-stderr timeout 20 \
		strace -f -e quiet=attach,personality,exit,path-resolution \
		-o slow.trace -P s -e trace=openat2 -e inject=openat2:delay_exit=300000:when=1 "$INSTALL" -C s w/t
	attack_done
	[ "$status" -eq 0 ] || { echo "$status $stderr"; return 1; }
	[ "$stderr" = "install: w/t: Inappropriate file type or format" ]
	[ -p w/t ]
}

@test "-S -b: the target path names the whole old file until the new one replaces it" {
	printf 'old\n' >w/t
	# The backup is made before the temporary is renamed: look in between.
	(
		wait_for 10 grep -qs DELAYED slow.trace || exit 1
		[ "$(cat w/t.old)" = old ] && [ "$(cat w/t)" = old ] && echo whole >seen
	) &
	local looker=$!
	run slowed renameat 1 300000 "$INSTALL" -S -b s w/t
	wait "$looker"
	[ "$status" -eq 0 ]
	[ "$(cat seen)" = whole ]
	installed_at w/t
	[ "$(cat w/t.old)" = old ]
	no_temporary_in w
}

@test "a source replaced between its check and its opening is copied whole, as opened" {
	mkdir d
	printf 'small\n' >src
	head -c 100000 /dev/urandom >big
	# The first status query of the source is the one by name: the
	# two-operand form's (the directory form takes it from the descriptor).
	(
		wait_for 10 grep -qs DELAYED slow.trace && mv big src
	) &
	local mover=$!
	run slowed statx 1 300000 -P src "$INSTALL" src d/src
	wait "$mover"
	[ "$status" -eq 0 ]
	[ ! -e big ]
	cmp src d/src
}

@test "SIGTERM, SIGINT and SIGHUP remove the temporary file, then end the run with the signal" {
	local sig
	for sig in TERM INT HUP; do
		printf 'old\n' >w/t
		# The signal comes as the copy into the temporary returns.
		run signalled copy_file_range 1 "$sig" env --default-signal="$sig" "$INSTALL" -S s w/t
		[ "$status" -eq $((128 + $(kill -l "$sig"))) ] || { echo "$sig: status $status"; return 1; }
		took_signal copy_file_range "$sig" || return 1
		no_temporary_in w
		[ "$(cat w/t)" = old ]
	done
	# One that the caller ignores stays ignored while the temporary exists:
	# the run goes on and installs.
	for sig in TERM INT HUP; do
		printf 'old\n' >w/t
		run signalled copy_file_range 1 "$sig" env --ignore-signal="$sig" "$INSTALL" -S s w/t
		[ "$status" -eq 0 ] || { echo "ignored $sig: status $status $output"; return 1; }
		took_signal copy_file_range "$sig" || return 1
		installed_at w/t
		no_temporary_in w
	done
}

@test "a signal before the rename removes a temporary link (-l, and -S -b's backup link); the old target stays" {
	local row opts calls
	# options | the calls that make the temporary link; the signal comes
	# as the call returns, the link made.
	for row in "-l s|symlink,symlinkat" "-l h|link,linkat" "-S -b|link,linkat"; do
		IFS='|' read -r opts calls <<<"$row"
		printf 'old\n' >w/t
		rm -f w/t.old
		# shellcheck disable=SC2086
		run signalled "$calls" 1 TERM env --default-signal=TERM "$INSTALL" $opts s w/t
		[ "$status" -eq 143 ] || { echo "$opts: status $status"; return 1; }
		took_signal "$calls" TERM made || { echo "$opts"; return 1; }
		no_temporary_in w || { echo "$opts"; return 1; }
		[ "$(cat w/t)" = old ]
		[ ! -e w/t.old ]
	done
}

# One row of the test below: the options.
taken_after_rename() {
	local opts=$1 tracer temp
	printf 'old\n' >w/t
	# The last rename (the temporary's over the target) is held up on its
	# return; the other user takes the freed name, then the signal comes,
	# at the end of the delay.
	# shellcheck disable=SC2086
	traced -f -e quiet=attach,personality,exit,path-resolution -o slow.trace -e trace=renameat \
		-e inject=renameat:delay_exit=1000000:signal=TERM:when="$(wc -w <<<"$opts")" \
		env --default-signal=TERM "$INSTALL" $opts s w/t &
	tracer=$!
	wait_for 10 grep -qs DELAYED slow.trace
	temp=w/$(sed -n 's/.*renameat([0-9]*, "\(INS@[^"]*\)", [0-9]*, "t").*DELAYED.*/\1/p' slow.trace)
	[ "$temp" != w/ ] || { cat slow.trace; return 1; }
	as_other sh -c "printf 'mine\n' >$temp"
	wait "$tracer" || true
	# The delay was long enough: the signal came after the other user.
	grep -q -- '--- SIGTERM' slow.trace || { cat slow.trace; return 1; }
	[ "$(cat "$temp")" = mine ] || { echo "$opts: $temp removed"; return 1; }
	installed_at w/t
}

@test "a signal just after the temporary was renamed over the target removes nothing of another user's" {
	side_by_side taken_after_rename <<-'EOF'
		-S
		-S -b
	EOF
}

@test "the strip program inherits no descriptor of install" {
	mkdir bin
	cat >bin/strip <<-EOF
		#!/bin/sh
		ls -l /proc/\$\$/fd >"$TMP/fds"
	EOF
	chmod 755 bin/strip
	printf 'old\n' >w/t
	for route in "" -S; do
		STRIPBIN=$TMP/bin/strip run "$INSTALL" $route -s s w/t
		[ "$status" -eq 0 ]
		refute grep -e "$TMP/s\$" -e "$TMP/w/" "$TMP/fds"
	done
}

@test "-C: a target swapped for a link to a file of the same contents is replaced, the linked file is not re-owned" {
	# same holds what s holds: an equal comparison would keep it as the
	# target and give it the owner and mode asked for.
	cp s same
	chmod 644 same
	mkdir bin
	cat >bin/strip <<-EOF
		#!/bin/sh
		cd "$TMP" && setpriv --reuid=$OTHER_UID --regid=$OTHER_GID --clear-groups sh -c 'rm -f w/t && ln -s ../same w/t'
	EOF
	chmod 755 bin/strip
	local opts
	for opts in -C "-C -S" "-s -C"; do
		rm -f w/*
		cp s w/t
		if [ "$opts" = "-s -C" ]; then
			# The strip program runs between the check and the comparison.
			STRIPBIN=$TMP/bin/strip run "$INSTALL" $opts -o "$OTHER" -m 4755 s w/t
		else
			# The source is opened between the check and the comparison.
			attack_when "$IN_WINDOW" 'rm -f w/t && ln -s ../same w/t'
			run slowed openat2 1 300000 -P s "$INSTALL" $opts -o "$OTHER" -m 4755 s w/t
			attack_done
		fi
		[ "$status" -eq 0 ] || { echo "$opts: $output"; return 1; }
		[ "$(stat -c '%u:%g %a' same)" = "0:0 644" ] || { echo "$opts: same: $(stat -c '%u:%g %a' same)"; return 1; }
		installed_at w/t
		[ "$(stat -c '%u %a' w/t)" = "$OTHER_UID 4755" ]
		no_temporary_in w
	done
}

@test "-C: a link of another user's at the target is replaced, the file it leads to is left alone; root's is followed" {
	# secret holds what s holds: an equal comparison through the link would
	# keep it as the target and give it the owner and mode asked for.
	cp s secret
	chmod 600 secret
	cp s same
	chmod 644 same
	local opts
	for opts in -C "-C -S" "-s -C"; do
		rm -f w/*
		as_other ln -s ../secret w/t
		ln -s ../same w/mine
		STRIPBIN=true run "$INSTALL" $opts -o root -m 4755 s w/t
		[ "$status" -eq 0 ] || { echo "$opts: $output"; return 1; }
		[ "$(stat -c '%u:%g %a' secret)" = "0:0 600" ] || { echo "$opts: secret: $(stat -c '%u:%g %a' secret)"; return 1; }
		installed_at w/t
		[ "$(stat -c '%u %a' w/t)" = "0 4755" ]
		# A link of root's own, in the same directory, is followed and kept.
		STRIPBIN=true run "$INSTALL" $opts -m 640 s w/mine
		[ "$status" -eq 0 ] && [ -L w/mine ] && [ "$(stat -c %a same)" = 640 ] || { echo "$opts: mine: $output"; return 1; }
		chmod 644 same
		no_temporary_in w
	done
}

@test "-C: a link of root's that leads on through a link of another user's is replaced, the file it leads to left alone" {
	# secret (and secretdir/f) hold what s holds. Rows: where root's link
	# r/t points, after the other user's links in w (w/x to secret, w/sd to
	# secretdir) are made.
	cp s secret
	chmod 600 secret
	mkdir secretdir r
	cp secret secretdir/f
	as_other ln -s ../secret w/x
	as_other ln -s ../secretdir w/sd
	replaced() {
		local opts
		for opts in -C "-s -C"; do
			rm -f r/t
			ln -s "$1" r/t
			# shellcheck disable=SC2086
			STRIPBIN=true run "$INSTALL" $opts -o root -m 4755 s r/t
			[ "$status" -eq 0 ]
			[ "$(stat -c '%u:%g %a' secret secretdir/f)" = "$(printf '0:0 600\n0:0 600')" ]
			installed_at r/t
			[ "$(stat -c '%u %a' r/t)" = "0 4755" ]
		done
	}
	each_row replaced <<-'EOF'
		../w/x
		../w/sd/f
		../r/../w/x
	EOF
	# Links of root's only, through the other user's directory: followed.
	ln -s ../secret w/mine
	rm -f r/t
	ln -s ../w/mine r/t
	run "$INSTALL" -C -m 640 s r/t
	[ "$status" -eq 0 ] && [ -L r/t ] && [ "$(stat -c %a secret)" = 640 ]
}

# One row of the test below: options | target operand | the entry's name |
# an old target there first | what is removed (a pattern). The record is had
# before the entry takes the target's place: under -S the temporary is
# removed, and the old target stays.
moved_out_of_stage() {
	local opts=$1 target=$2 made=$3 old=${4:-} removed=$5
	mkdir out
	chown "$OTHER_UID:$OTHER_GID" out
	as_other mkdir w/d
	[ -z "$old" ] || as_other sh -c "printf 'old\n' >w/d/$made"
	attack_when "$IN_WINDOW" 'mv w/d out/d'
	# shellcheck disable=SC2086
	run --separate-stderr slowed statx,openat 1 500000 -P s "$INSTALL" -D w -L METALOG $opts "$TMP/s" "$target"
	attack_done || { echo "$opts $target: $status $stderr"; return 1; }
	[ "$status" -eq 71 ] || { echo "$opts: $status $stderr"; return 1; }
	# shellcheck disable=SC2053
	[[ $stderr == "install: $(pwd -P)/w/d/$made: not inside the destination directory w; removed $(pwd -P)/out/d/"$removed ]] ||
		{ echo "$opts: $stderr"; return 1; }
	if [ -n "$old" ]; then
		[ -z "$(find out/d -perm -4000)" ] && no_temporary_in out/d || { echo "$opts: $(ls -l out/d)"; return 1; }
		[ "$(cat "out/d/$made")" = old ] || { echo "$opts: old target changed"; return 1; }
	else
		[ -z "$(ls -A out/d)" ] || { echo "$opts: $(ls -l out/d)"; return 1; }
	fi
	[ ! -s METALOG ]
	victim_untouched
}

@test "a target directory moved out of -D's stage before the record: the entry made is removed there, and said so" {
	# The other user moves w/d, which holds the target, out of the stage w
	# while the source's status is taken, after the checks.
	side_by_side moved_out_of_stage <<-'EOF'
		-o root -m 4755|w/d/f|f||f
		-o root -m 4755|w/d|s||s
		-S -o root -m 4755|w/d/f|f|old|INS@????
		-l h|w/d/f|f||INS@????
	EOF
}

@test "a target directory moved out of -D's stage while the digest cannot be read: the failed read is told, the file removed" {
	[ -n "${FAULTLIB:-}" ] || skip "no fault-injection library"
	mkdir out
	chown "$OTHER_UID:$OTHER_GID" out
	as_other mkdir w/d
	attack_when "$IN_WINDOW" 'mv w/d out/d'
	# The stripped file is read for its digest when the record is made.
	run --separate-stderr slowed statx,openat 1 500000 -P s -E "LD_PRELOAD=$(fault_preload "$INSTALL")" \
		-E FAULTS=pread:EIO:1+@f -E STRIPBIN=true "$INSTALL" -D w -L METALOG -s -h sha256 "$TMP/s" w/d/f
	attack_done || { echo "$status $stderr"; return 1; }
	[ "$status" -eq 71 ] && [ "$stderr" = "install: w/d/f: Input/output error" ] || { echo "$status $stderr"; return 1; }
	[ -z "$(ls -A out/d)" ] && [ ! -s METALOG ]
	victim_untouched
}

@test "an old target that cannot be removed is rewritten only if it is still the file checked" {
	# A file that the other user may link to, but that is not theirs.
	printf 'shared\n' >shared
	chmod 666 shared
	printf 'old\n' >w/t
	# While the target is checked the other user puts a directory there, so
	# that its removal fails; then, before it is opened to be rewritten in
	# place, a hard link to the shared file.
	as_other bash -c 'for ((i = 0; i < 1000; i++)); do
		if grep -qs "statx.*DELAYED" slow.trace; then mv w/t w/t.x && mkdir w/t; break; fi
		sleep 0.01
	done
	for ((i = 0; i < 1000; i++)); do
		if grep -qs "unlinkat.*DELAYED" slow.trace; then rmdir w/t && ln shared w/t; exit; fi
		sleep 0.01
	done; exit 1' &
	ATTACKER=$!
	# The target is reached by its name in w, held open: the calls traced
	# are those on w's descriptor.
	run --separate-stderr traced -f -e quiet=attach,personality,exit,path-resolution -o slow.trace -P "$TMP/w" \
		-e trace=statx,unlinkat -e inject=statx:delay_exit=300000:when=1 \
		-e inject=unlinkat:delay_exit=300000:when=1 "$INSTALL" -o "$OTHER" -m 4755 s w/t
	attack_done
	[ "$status" -eq 71 ] || { echo "$status $stderr"; return 1; }
	[ "$stderr" = "install: w/t: Is a directory" ]
	[ "$(cat shared)" = shared ]
	[ "$(stat -c '%u:%g %a' shared)" = "0:0 666" ]
}

# One row of the test below: options | target operand | where the entry is
# made | an old target there first.
swapped_target_dir() {
	local opts=$1 target=$2 made=$3 old=${4:-}
	as_other mkdir w/d
	[ -z "$old" ] || as_other sh -c "printf 'old\n' >w/d/$made"
	attack_when "$IN_WINDOW" 'mv w/d w/d.old && ln -s ../victimdir w/d'
	# shellcheck disable=SC2086
	run --separate-stderr slowed statx,openat 1 500000 -P s "$INSTALL" $opts "$TMP/s" "$target"
	attack_done
	[ "$status" -eq 0 ] || { echo "$opts $target: $status $stderr"; return 1; }
	victim_untouched || { echo "$opts $target"; return 1; }
	installed_at "w/d.old/$made" || [ -L "w/d.old/$made" ] || { echo "$opts $target: nothing at $made"; return 1; }
	no_temporary_in w/d.old
	# The log names the entry where the kernel made it.
	case $opts in
	*-D*) grep -q "^\./d\.old/$made " METALOG || { echo "$opts: $(cat METALOG)"; return 1; } ;;
	*-L*) grep -q "^\.$(pwd -P)/w/d\.old/$made " METALOG || { echo "$opts: $(cat METALOG)"; return 1; } ;;
	esac
}

@test "a target's directory swapped for a link after it was looked at: nothing is made or replaced where the link leads" {
	# Rows: options | target operand | where the entry is made: in the
	# directory as it was looked at, now renamed to w/d.old | an old target
	# there first. The swap comes while the source's status is taken, after
	# the checks (-D's too).
	side_by_side swapped_target_dir <<-'EOF'
		-D w -L METALOG -m 4755|w/d/f|f|
		-D w -L METALOG -m 4755|w/d|s|
		-m 4755|w/d/f|f|
		-m 4755|w/d|s|
		-m 4755|w/d|s|old
		-S -b -m 4755|w/d/f|f|old
		-C -b -m 4755|w/d|s|old
		-l h|w/d/f|f|
		-l s -L METALOG|w/d/f|f|old
	EOF
}

# One row of the test below: the call delayed | which of them | strace's
# filter | options and operands | the message.
swapped_dir_on_the_way() {
	local call=$1 when=$2 filter=$3 args=$4 msg=$5
	mkdir srcdir
	printf 'new contents\n' >srcdir/g
	as_other mkdir w/d
	attack_when "$IN_WINDOW" 'mv w/d w/d.old && ln -s ../victimdir w/d'
	# shellcheck disable=SC2086
	run --separate-stderr slowed "$call" "$when" 500000 $filter "$INSTALL" -L METALOG -o root -m 4755 $args
	attack_done
	[ "$status" -eq 64 ] || { echo "$args: $status $stderr"; return 1; }
	[ "$stderr" = "install: $msg" ] || { echo "$stderr"; return 1; }
	victim_untouched || { echo "$args"; return 1; }
	[ ! -e f ] && [ ! -e g ] || { echo "$args: made beside w"; return 1; }
	[ -z "$(ls -A w/d.old)" ] || { echo "$args: $(ls -R w)"; return 1; }
	[ ! -s METALOG ] || { echo "$args: $(cat METALOG)"; return 1; }
}

@test "a directory on the way swapped for a link after the checks: refused, nothing is made where it leads" {
	# Rows: the call delayed, which of them, and strace's filter of the
	# calls (on the path it names) | options and operands |
	# the message. Nothing is made in w/d as it was looked at (now w/d.old).
	# -d -D: the swap comes while the check of the operand reads
	# where the kernel reaches it, the walk after. A ".." after a component
	# that is no link when the operands are checked: the swap comes while
	# the component is looked at, before the target's directory is opened.
	side_by_side swapped_dir_on_the_way <<-'EOF'
		readlinkat|2||-d -D w w/d|w/d: not inside the destination directory w
		readlinkat|2||-d -D w w/d/x|w/d/x: not inside the destination directory w
		readlinkat|2||-d -D w w/d/x/y|w/d/x/y: not inside the destination directory w
		newfstatat|1|-P w/d|srcdir/g w/d/../f|w/d/../f: `..' follows a symbolic link
		newfstatat|1|-P w/d|srcdir/g w/d/..|w/d/..: `..' follows a symbolic link
	EOF
}

# One row of the test below: the target operand.
planted_at_missing_dir() {
	local target=$1
	attack_when 'grep -qs symlinkat slow.trace' 'ln -s ../victimdir w/x &&
		for ((i = 0; i < 1000; i++)); do
			if grep -qs DELAYED slow.trace; then rm w/x && mkdir w/x; exit; fi
			sleep 0.01
		done; exit 1'
	run --separate-stderr traced -f -e quiet=attach,personality,exit,path-resolution -o slow.trace \
		-e trace=symlinkat -e inject=symlinkat:delay_enter=300000:delay_exit=300000:when=1 \
		"$INSTALL" -l s "$TMP/s" "$target"
	attack_done
	[ "$status" -eq 71 ] || { echo "$target: $status $stderr"; return 1; }
	[[ $stderr =~ ^install:\ w/x/INS@[A-Za-z0-9]{4}:\ No\ such\ file\ or\ directory$ ]] || { echo "$target: $stderr"; return 1; }
	victim_untouched || { echo "$target"; return 1; }
}

@test "-l: a target that names no entry (x/, x/., x/..) gets no temporary where a link planted at x leads" {
	# w/x is missing when the operands are looked at. While the link's
	# temporary is made, the other user plants w/x as a link to victimdir;
	# once it is made, w/x becomes a directory of theirs, so that a removal
	# by the path misses what was made.
	side_by_side planted_at_missing_dir <<-'EOF'
		w/x/.
		w/x/
		w/x/..
	EOF
}

# One row of the test below: options and operands | where the entry is
# made in w/a.
swapped_made_dir() {
	local args=$1 made=$2
	attack_when "$IN_WINDOW" 'mv w/a w/a.old && ln -s ../victimdir w/a'
	# shellcheck disable=SC2086
	run --separate-stderr slowed close,statx,openat 1 300000 -P "$TMP/w/a" "$INSTALL" -D -o root -m 4755 $args
	attack_done
	victim_untouched || { echo "$args: $status $stderr"; return 1; }
	[ "$status" -eq 0 ] || { echo "$args: $status $stderr"; return 1; }
	installed_at "w/a.old/$made" || { echo "$args: $(ls -R w)"; return 1; }
}

@test "-D: a directory it made and swapped for a link before the target is made: nothing lands where the link leads" {
	# The swap comes at the first call on w/a after the walk made it (the
	# walk's own calls name it "a" in w); the target goes into w/a as made,
	# now w/a.old.
	side_by_side swapped_made_dir <<-'EOF'
		s w/a/x|x
		-t w/a s|s
		s s w/a|s
		-T s w/a/x|x
	EOF
}

# One row of the test below: the backup's route | the options.
planted_numbered_backup() {
	local opts=${2:-}
	printf 'old\n' >w/t
	attack_when "$IN_WINDOW" 'printf "planted\n" >w/t.~1~'
	# shellcheck disable=SC2086
	run --separate-stderr slowed getdents64 1 300000 -P "$TMP/w" "$INSTALL" --backup=numbered $opts s w/t
	attack_done
	[ "$status" -eq 0 ] || { echo "[$opts]: $status $stderr"; return 1; }
	[ "$(cat w/t.~1~)" = planted ] || { echo "[$opts]: the planted file was replaced"; return 1; }
	[ "$(cat w/t.~2~)" = old ] || { echo "[$opts]: $(ls w)"; return 1; }
	installed_at w/t
	no_temporary_in w
}

@test "--backup=numbered: a NAME.~N~ planted after the directory was read is never replaced, the backup takes the next number" {
	# The other user plants w/t.~1~ while install reads w for the highest
	# number, on the direct route (rename) and the safe one (a link).
	side_by_side planted_numbered_backup <<-'EOF'
		rename|
		link|-S
	EOF
}

@test "a nodump that the directory's owner sets during the run is not passed on to the files installed after" {
	: >probe
	set_attributes +d probe
	printf 'second\n' >s2
	# The other user marks w nodump while the first file's mode is set;
	# the second file, created after, would take the flag from w.
	attack_when "$IN_WINDOW" 'chattr +d w'
	run --separate-stderr slowed fchmod 1 300000 "$INSTALL" s s2 w
	attack_done
	[ "$status" -eq 0 ] || { echo "$status $stderr"; return 1; }
	[[ $(lsattr -d w) == *d* ]] || { echo "w: $(lsattr -d w)"; return 1; }
	installed_at w/s && [ "$(cat w/s2)" = second ]
	local f
	for f in w/s w/s2; do
		[[ $(lsattr "$f" | cut -d' ' -f1) != *d* ]] || { echo "$f: $(lsattr "$f")"; return 1; }
	done
}

# One row of the test below: options | the target operand | the status
# query that looks at the source by name (the run's second if not given).
source_swapped_for_device() {
	local opts=$1 target=$2 look=${3:-2}
	mkdir d
	cp s w/s
	attack_when "$IN_WINDOW" 'rm -f w/s && ln -s /dev/null w/s'
	# shellcheck disable=SC2086
	run --separate-stderr traced -f -y -e quiet=attach,personality,exit,path-resolution -o "$TMP/slow.trace" \
		-e trace=statx,open,openat,openat2 -e inject=statx:delay_exit=300000:when="$look" "$INSTALL" $opts w/s "$target"
	attack_done
	[ "$status" -eq 71 ] || { echo "$opts $target: $status $stderr"; return 1; }
	[ "$stderr" = "install: w/s: Inappropriate file type or format" ] || { echo "$stderr"; return 1; }
	# The device was reached by O_PATH at most, never opened.
	if grep -E '= [0-9]+</dev/null>' slow.trace | grep -qv O_PATH; then
		cat slow.trace
		return 1
	fi
	[ -z "$(ls -A d)" ] && [ ! -e t ]
}

@test "a source swapped for a link to a device after its name was looked at: the device is never opened" {
	side_by_side source_swapped_for_device <<-'EOF'
		|d/
		|t
		-S|t
		-b|t
		-C|t
		-p|t
		-l h -L log -h sha256|t|4
	EOF
}

# One row of the test below: options | the target operand.
linked_source_swapped_after_hold() {
	local opts=$1 target=$2
	mkdir d
	as_other ln -s ../s w/s
	attack_when "$IN_WINDOW" 'rm -f w/s && ln -s /dev/null w/s'
	# The source's first openat is the one by O_PATH that holds it.
	# shellcheck disable=SC2086
	run --separate-stderr traced -f -y -e quiet=attach,personality,exit,path-resolution -o "$TMP/slow.trace" \
		-e trace=open,openat,openat2 -e inject=openat:delay_exit=300000:when=1 -P w/s -P /dev/null \
		"$INSTALL" $opts w/s "$target"
	attack_done
	[ "$status" -eq 0 ] || { echo "$opts $target: $status $stderr"; return 1; }
	# What was held is copied, through its descriptor, not the name now.
	local made=$target
	[ "$target" != d/ ] || made=d/s
	installed_at "$made" || { ls -l "$made"; return 1; }
	if grep -E '= [0-9]+</dev/null>' slow.trace | grep -qv O_PATH; then
		cat slow.trace
		return 1
	fi
}

@test "a source reached through a link, swapped for a link to a device once held: what was held is copied" {
	side_by_side linked_source_swapped_after_hold <<-'EOF'
		|d/
		|t
		-S|t
		-b|t
		-C|t
		-l h -L log -h sha256|t
	EOF
}

# One row of the test below: when the other user's tree of links takes
# the place of /proc (before the run | once /proc was looked at) | the
# options (-l h: the hard link made from the source's descriptor). A root
# of the other user's, its /proc the kernel's (mounted in a private mount
# namespace, where the other user's renames still move it away) or a
# directory of theirs; its source reached through a link.
proc_of_other_user() {
	local when=$1 opts=${2:-} lib
	mkdir -p c/proc
	for lib in $(ldd "$INSTALL" | grep -o '/[^ ]*'); do
		mkdir -p "c${lib%/*}"
		cp "$lib" "c$lib"
	done
	cp "$INSTALL" c/install
	printf 'new contents\n' >c/s
	ln -s s c/ls
	mkfifo c/fifo
	chown -R "$OTHER_UID:$OTHER_GID" c
	chown 0:0 c/s
	# shellcheck disable=SC2016
	local plant='mkdir -p c/proc/self/fd && for n in $(seq 0 20); do ln -s /fifo c/proc/self/fd/$n; done'
	if [ "$when" = before ]; then
		as_other sh -c "$plant"
		attack_when true true
	else
		# The look at /proc, not one of mount's.
		attack_when 'grep -qs "PROC_SUPER_MAGIC.*DELAYED" slow.trace' "mv c/proc c/proc.kernel && $plant"
	fi
	# shellcheck disable=SC2016,SC2086
	run --separate-stderr slowed statfs,fstatfs 1 300000 unshare -m --propagation private sh -c \
		'[ "$1" = before ] || mount -t proc proc c/proc || exit 9; shift; exec chroot c /install "$@" ls /t' \
		sh "$when" $opts
	attack_done
	[ "$status" -eq 0 ] || { echo "$when $opts: $status $stderr"; return 1; }
	installed_at c/t || { echo "$when $opts: $(ls -l c)"; return 1; }
}

@test "a chroot's /proc that another user fills or puts in place of the kernel's: the source reached through a link is copied or linked, the links there never followed" {
	command -v unshare >/dev/null || skip "needs unshare"
	unshare -m --propagation private true 2>/dev/null || skip "needs a mount namespace"
	# The sanitizers' runtime cannot do without /proc.
	! ldd "$INSTALL" 2>/dev/null | grep -q libasan || skip "the sanitizer build needs /proc"
	side_by_side proc_of_other_user <<-'EOF'
		before
		after
		before|-l h
		after|-l h
	EOF
}
