#!/usr/bin/env bats
# The long options and the forms that Linux build scripts use: prefixes and
# values, -t, --strip-program, --backup's words, -Z; the two readings of -D
# and -T (the staging options with an argument where -h, -L, -l, -N or -U is
# given, else the leading directories and the target itself); and the
# errors of each.

bats_require_minimum_version 1.5.0

load ../lib/common

USAGE='usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]
               [-o owner] file1 file2
       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]
               [-o owner] file1 ... fileN directory
       install -d [-v] [-g group] [-m mode] [-o owner] directory ...'

setup() {
	common_setup
	umask 022
	unset DONTSTRIP STRIPBIN
	# The strip program of the tests: it marks the file it was given.
	printf '#!/bin/sh\necho stripped >>"$1"\n' >"$TMP/mark"
	chmod 755 "$TMP/mark"
}

teardown() {
	common_teardown
}

# Runs each row of the table on stdin in a fresh directory holding f and g
# (regular files), d (a directory), t (an old target) and reg: the command
# line (eval'd there: $ME is the user's name) | the status, 64u for the
# usage exit (the usage text follows the message) | the first line of
# standard error, "" for none | a check of the tree, the log and standard
# output ($output), eval'd in that directory.
ROW=0
check_rows() {
	local args want_status want_err check first
	while IFS='|' read -r args want_status want_err check; do
		ROW=$((ROW + 1))
		mkdir "$TMP/r$ROW" && cd "$TMP/r$ROW" || return 1
		printf 'f\n' >f && printf 'g\n' >g && printf 'old\n' >t && printf 'reg\n' >reg && mkdir d
		eval "run --separate-stderr \"\$INSTALL\" $args"
		[ "$status" -eq "${want_status%u}" ] || { echo "[$args]: status $status: $stderr"; return 1; }
		first=${stderr%%$'\n'*}
		if [ "$want_status" = 64u ]; then
			[ "$stderr" = "${want_err:+$want_err$'\n'}$USAGE" ] || { echo "[$args]: not the usage exit: $stderr"; return 1; }
		else
			[ "$first" = "$want_err" ] || { echo "[$args]: stderr: $stderr"; return 1; }
		fi
		eval "$check" || { echo "[$args]: check failed: $check; stdout: $output; $(find . | sort | xargs)"; return 1; }
		cd "$TMP" || return 1
	done
}

# The tree as it was made by the fixture, nothing new.
untouched() {
	[ "$(find . | sort | xargs)" = ". ./d ./f ./g ./reg ./t" ] && [ "$(cat t)" = old ]
}

@test "long options: each name, a unique prefix, the value after = or as the next word" {
	ME=$(id -un)
	check_rows <<-'EOF'
		--mode=644 --owner=$ME f d/|0||[ "$(stat -c '%a %U' d/f)" = "644 $ME" ]
		--mode 600 f x|0||[ "$(stat -c %a x)" = 600 ]
		--mo=640 --gr "$(id -gn)" f x|0||[ "$(stat -c '%a %G' x)" = "640 $(id -gn)" ]
		--verb f x|0||[ "$output" = "install: f -> x" ]
		--compare f f2|0||[ "$(cat f2)" = f ]
		--preserve-timestamps f x|0||[ "$(stat -c %Y x)" = "$(stat -c %Y f)" ]
		--directory --mode=700 p/q|0||[ "$(stat -c %a p p/q | xargs)" = "755 700" ]
		--suffix=.prev f t|0||[ "$(cat t.prev)" = old ] && [ "$(cat t)" = f ]
		--safe --no-mmap f t|0||[ "$(cat t)" = f ] && [ ! -e t.old ]
		--link=s f lnk|0||[ "$(readlink lnk)" = f ]
		--log=L --digest=sha256 --tags=a,b f x|0||grep -q "x type=file .*tags=a,b sha256digest=" L
		--unprivileged --userdb=d --log=L f x|71|install: d/passwd: No such file or directory|untouched
		-- --mode=644 f|71|install: --mode=644: No such file or directory|untouched
	EOF
}

@test "unknown, ambiguous and malformed long options: the message, then the usage text" {
	check_rows <<-'EOF'
		--frobnicate f t|64u|install: unrecognized option '--frobnicate'|untouched
		--s f t|64u|install: option '--s' is ambiguous; possibilities: '--safe' '--strip' '--strip-program' '--suffix'|untouched
		--verbose=1 f t|64u|install: option '--verbose' doesn't allow an argument|untouched
		f t --mode|64u|install: target directory `--mode' does not exist|untouched
		--mode|64u|install: option '--mode' requires an argument|untouched
		-t d -T f|64u|install: -t and -T may not be specified together|untouched
		-d -t d x|64u|install: -d and -t may not be specified together|untouched
		-t d|64u||untouched
		-T f|64u||untouched
		-T f g t|64u||untouched
		-t nodir f|64u|install: target directory `nodir' does not exist|untouched
		-t reg f|64u|install: target `reg' is not a directory|untouched
		--target-directory=reg f|64u|install: target `reg' is not a directory|untouched
	EOF
	check_rows <<-'EOF'
		--backup=bogus f t|64|install: bogus: invalid backup control|untouched
		--strip-program= -s f t|64|install: --strip-program: empty program name|untouched
		-T f d|71|install: d: Is a directory|untouched
		--no-target-directory f d/|71|install: d/: Is a directory|untouched
	EOF
	# An empty suffix is refused as -B '' is.
	cd "$TMP/r1" || return 1
	run "$INSTALL" --suffix= f t
	[ "$status" -eq 64 ]
	untouched
}

@test "--help lists every long option and points to COMPATIBILITY; --help and --version anywhere among the options" {
	run --separate-stderr "$INSTALL" -v --he
	[ "$status" -eq 0 ]
	[ "$(head -n 5 <<<"$output")" = "$USAGE" ]
	local long
	for long in --backup[=control] --compare --context[=context] --destdir=destdir --digest=digest \
		--directory --flags=flags --group=group --help --link=flags --log=file --mode=mode --no-mmap \
		--no-target-directory --owner=owner --preserve-context --preserve-timestamps --safe --strip \
		--strip-program=program --suffix=suffix --tags=tags --target-directory=directory \
		--unprivileged --userdb=dbdir --verbose --version; do
		grep -qF -e " $long" <<<"$output" || { echo "--help names no $long"; return 1; }
	done
	[ "$(tail -n 1 <<<"$output")" = "install differs from the usual Linux one: install(1), COMPATIBILITY." ]
	run "$INSTALL" -d --vers
	[ "$status" -eq 0 ]
	[[ $output == "install "[0-9]* ]]
}

@test "-t and -T: every operand into the directory named first; the second operand as the target itself" {
	check_rows <<-'EOF'
		-t d f g|0||[ "$(cat d/f d/g)" = "$(printf 'f\ng')" ]
		--target-directory d f|0||[ "$(cat d/f)" = f ]
		-v -t d -m 600 f|0||[ "$output" = "install: f -> d/f" ] && [ "$(stat -c %a d/f)" = 600 ]
		-t d -- f|0||[ "$(cat d/f)" = f ]
		-T f t|0||[ "$(cat t)" = f ]
		-T f new|0||[ "$(cat new)" = f ]
		--no-target-directory -m 640 f t|0||[ "$(stat -c %a t)" = 640 ]
	EOF
}

@test "-D without the staging options: the missing directories of each target, made as -d makes parents" {
	check_rows <<-'EOF'
		-Dm644 f a/b/c|0||[ "$(stat -c %a a a/b a/b/c)" = "$(printf '755\n755\n644')" ] && [ "$(cat a/b/c)" = f ]
		-D -m 755 -t x/y f g|0||[ "$(cat x/y/f x/y/g)" = "$(printf 'f\ng')" ]
		-D -m 700 f g m/n|0||[ "$(stat -c %a m m/n m/n/f)" = "$(printf '755\n755\n700')" ]
		-D -v f v/w|0||[ "$output" = "install: mkdir v"$'\n'"install: f -> v/w" ]
		-D f t|0||[ "$(cat t)" = f ]
		-D f d|0||[ "$(cat d/f)" = f ]
		-D -m 644 -D f "$PWD/abs/x"|0||[ "$(cat abs/x)" = f ]
		-DT f q/r|0||[ "$(cat q/r)" = f ]
		-D -T f d|71|install: d: Is a directory|untouched
		-D f reg/x|71|install: reg exists but is not a directory|untouched
		-D nosuch z/y|71|install: nosuch: No such file or directory|[ -d z ] && [ ! -e z/y ]
	EOF
	# The owner and group go to the file, never to the directories made.
	if is_root; then
		run "$INSTALL" -D -o nobody -g nogroup -m 600 "$TMP/r1/f" "$TMP/o/p/q"
		[ "$status" -eq 0 ]
		[ "$(stat -c '%U %a' "$TMP/o" "$TMP/o/p" "$TMP/o/p/q" | xargs)" = "root 755 root 755 nobody 600" ]
	fi
}

@test "-D and -T with -h, -L, -l, -N or -U keep the staging meaning; --destdir and --tags always have it" {
	# Also where one of those is the word that the staging -D or -T takes
	# as its argument ("-DL log" is -D L, then the operands): read without
	# it, the line would give -D or -T the other meaning beside a staging
	# option, and the directories made would be missing from the log.
	mkdir -p db
	printf 'root:x:0:0::/:/bin/sh\n' >db/passwd
	printf 'root:x:0:\n' >db/group
	check_rows <<-'EOF'
		-D d -L log f d/x|0||[ "$(cut -d' ' -f1,2 log)" = "./x type=file" ]
		-T one -L log f x|0||grep -q '^\./.* type=file .*tags=one$' log
		-D d -T two -L log -m 600 f d/x|0||[ "$(grep -o 'tags=two' log)" = tags=two ] && [ "$(stat -c %a d/x)" = 600 ]
		-D d -h sha256 f out/x|64|install: out/x: not inside the destination directory d|untouched
		-U -D d f out/x|64|install: out/x: not inside the destination directory d|untouched
		-N "$TMP/db" -D d f out/x|64|install: out/x: not inside the destination directory d|untouched
		-D d -l s f out/x|64|install: out/x: not inside the destination directory d|untouched
		-D . -l r f d/lnk|0||[ "$(readlink d/lnk)" = ../f ]
		--destdir=d f out/x|64|install: out/x: not inside the destination directory d|untouched
		--destdir d -D f d/new/x|0||[ "$(cat d/new/x)" = f ]
		--tags=three -L log f x|0||grep -q 'tags=three$' log
		-DL log f m/x|64|install: m/x: not inside the destination directory L|untouched
		-D -l s f m/x|64|install: m/x: not inside the destination directory -l|untouched
		-T -U f m/x|71|install: m/x: No such file or directory|untouched
		-T four f x|64u||untouched
	EOF
}

@test "--backup's words, --suffix, and the numbered backup's name" {
	# Rows: options | the backups there before | the names of the backups after.
	backed_up() {
		rm -rf w
		mkdir w
		cd w
		printf 'new\n' >f
		printf 'old\n' >t
		local b made
		for b in $2; do printf 'b\n' >"$b"; done
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" -v $1 f t
		[ "$status" -eq 0 ]
		[ "$(cat t)" = new ]
		[ "$(LC_ALL=C ls | grep -vx -e f -e t | xargs)" = "$3" ]
		# The new backup holds the old target, and -v names it.
		made=$(LC_ALL=C comm -13 <(printf '%s\n' $2 | LC_ALL=C sort) <(printf '%s\n' $3 | LC_ALL=C sort))
		if [ -n "$made" ]; then
			[ "$(cat "$made")" = old ]
			[[ $output == "install: t -> $made"* ]]
		fi
	}
	each_row backed_up <<-'EOF'
		--backup||t.old
		--backup=simple -B .x||t.x
		-B .x --backup=never||t.x
		--suffix=.y||t.y
		--backup=numbered||t.~1~
		--backup=t|t.~1~ t.~3~ t.~x~ t.~02~ u.~9~|t.~02~ t.~1~ t.~3~ t.~4~ t.~x~ u.~9~
		--backup=existing||t.old
		--backup=nil|t.~2~|t.~2~ t.~3~
		--backup=existing -B .x|t.~1~|t.~1~ t.~2~
		-b --backup=none||
		--backup=off -S||
		--backup=numbered -S|t.~7~|t.~7~ t.~8~
		--backup=numbered -C|t.~1~|t.~1~ t.~2~
		--backup=numbered|t.~18446744073709551615~|t.~18446744073709551615~ t.~18446744073709551616~
		--backup=t -S|t.~99999999999999999999~|t.~100000000000000000000~ t.~99999999999999999999~
	EOF

	# A numbered name beyond the name limit is refused as -B's too long a
	# name is, and the target stays.
	local long
	long=$(printf 'n%.0s' {1..252})
	printf 'old\n' >"$long"
	printf 'new\n' >f
	run --separate-stderr "$INSTALL" --backup=numbered f "$long"
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: $long: backup filename too long" ]
	[ "$(cat "$long")" = old ]
	[ "$(ls | grep -c '^n')" = 1 ]
}

@test "--strip-program: the program of -s, before STRIPBIN; nothing without -s; DONTSTRIP still wins" {
	check_rows <<-'EOF'
		--strip-program="$TMP/mark" -s f x|0||[ "$(cat x)" = "$(printf 'f\nstripped')" ]
		--strip-program=true --strip f x|0||[ "$(cat x)" = f ]
		--strip-program="$TMP/mark" f x|0||[ "$(cat x)" = f ]
		--strip-program=false -s f x|70|install: wait: strip program exited with status 1|[ ! -e x ]
	EOF
	STRIPBIN=false check_rows <<-'EOF'
		--strip-program="$TMP/mark" -s f x|0||[ "$(cat x)" = "$(printf 'f\nstripped')" ]
	EOF
	DONTSTRIP=1 check_rows <<-'EOF'
		--strip-program="$TMP/mark" -s f x|0|install: DONTSTRIP set - will not strip installed binaries|[ "$(cat x)" = f ]
	EOF
}

@test "-Z, --context and --preserve-context: accepted where SELinux is not enabled" {
	[ "$(stat -f -c %T /sys/fs/selinux 2>/dev/null)" != selinuxfs ] || skip "SELinux is enabled here"
	check_rows <<-'EOF'
		-Z f x|0||[ "$(cat x)" = f ]
		--context f x|0||[ "$(cat x)" = f ]
		--context=system_u:object_r:bin_t:s0 f x|0||[ "$(cat x)" = f ]
		--preserve-context -d p|0||[ -d p ]
	EOF
}
