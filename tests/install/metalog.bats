#!/usr/bin/env bats
# install -L: one line for every file, link and directory installed or kept,
# with -D's prefix removed, -h's digest, -T's tags; the escapes; whole lines
# from installs that share one log; and the refusals.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
	unset DONTSTRIP
	mkdir stage
	printf 'abc' >abc
	U=$(id -un) G=$(id -gn)
}

teardown() {
	common_teardown
}

# The log without the words that depend on the machine: the names of the
# installing user and group become U and G.
log_lines() {
	sed -e "s/ uname=$U / uname=U /" -e "s/ gname=$G / gname=G /" "${1:-log}"
}

@test "one line for every type, with the prefix of -D removed" {
	"$INSTALL" -d -D stage -L log -m 750 stage/usr/bin stage/etc
	"$INSTALL" -D stage -L log -m 555 abc stage/usr/bin/prog
	"$INSTALL" -D "$TMP/stage/" -L log -m 644 abc stage/etc
	"$INSTALL" -D stage -L log -l s prog stage/usr/bin/alias
	"$INSTALL" -D stage -L log -l r stage/usr/bin/prog stage/etc/rel
	"$INSTALL" -D stage -L log -l a stage/usr/bin/prog stage/etc/abs
	"$INSTALL" -D stage -L log -l h stage/usr/bin/prog stage/etc/hard
	"$INSTALL" -d -D stage -L log stage
	umask_mode=$(printf '%04o' $((0755 & ~$(umask))))
	diff -u - <(log_lines) <<-EOF
		./usr type=dir uname=U gname=G mode=$umask_mode
		./usr/bin type=dir uname=U gname=G mode=0750
		./etc type=dir uname=U gname=G mode=0750
		./usr/bin/prog type=file uname=U gname=G mode=0555 size=3
		./etc/abc type=file uname=U gname=G mode=0644 size=3
		./usr/bin/alias type=link uname=U gname=G link=prog
		./etc/rel type=link uname=U gname=G link=../usr/bin/prog
		./etc/abs type=link uname=U gname=G link=/usr/bin/prog
		./etc/hard type=file uname=U gname=G mode=0555 size=3
		. type=dir uname=U gname=G mode=0755
	EOF
	# Without -D the whole absolute path is logged.
	"$INSTALL" -L plain abc x
	[ "$(log_lines plain)" = ".$(pwd -P)/x type=file uname=U gname=G mode=0755 size=3" ]
}

@test "-d -D makes a missing destination directory with its parents; only what lies inside it is logged" {
	umask_mode=$(printf '%04o' $((0755 & ~$(umask))))
	# Relative and absolute, as the operands name it.
	for stage in new/stage "$TMP/abs/stage"; do
		run --separate-stderr "$INSTALL" -d -D "$stage" -L log -m 750 "$stage/usr/bin"
		[ "$status" -eq 0 ] || { echo "$stage: $status $stderr"; return 1; }
		[ -d "$stage/usr/bin" ] && [ "$(stat -c %a "$stage/usr/bin")" = 750 ] || return 1
		diff -u - <(log_lines) <<-EOF || return 1
			. type=dir uname=U gname=G mode=$umask_mode
			./usr type=dir uname=U gname=G mode=$umask_mode
			./usr/bin type=dir uname=U gname=G mode=0750
		EOF
		rm log
	done
}

@test "names are escaped" {
	mkdir -p 'stage/a b'
	printf 'x' >'we#ird=na\me'
	"$INSTALL" -D stage -L log -T 'tag one' 'we#ird=na\me' 'stage/a b/'$'\t''*'
	"$INSTALL" -D stage -L log -l s 'we ird' 'stage/a b/l'
	diff -u - <(log_lines) <<-'EOF'
		./a\040b/\011\052 type=file uname=U gname=G mode=0755 size=1 tags=tag\040one
		./a\040b/l type=link uname=U gname=G link=we\040ird
	EOF
}

@test "digests of the installed file" {
	head -c 100000 /dev/urandom >big
	# Rows: -h name | keyword | checksum program
	logged_digest() {
		rm -f log
		"$INSTALL" -D stage -L log -h "$1" big stage/big
		grep -q " $2=$($3 stage/big | cut -d' ' -f1)\$" log
	}
	each_row logged_digest <<-'EOF'
		md5|md5digest|md5sum
		sha1|sha1digest|sha1sum
		sha256|sha256digest|sha256sum
		sha512|sha512digest|sha512sum
	EOF
	# A hard link to a file that the log has no line of: the source's digest.
	rm -f log
	"$INSTALL" -D stage -L log -h sha256 -l h stage/big stage/big2
	grep -q " sha256digest=$(sha256sum <big | cut -d' ' -f1)\$" log || { cat log; return 1; }
	# Through the read loop (-M), and over the holes of a sparse source,
	# which the copy keeps as holes.
	truncate -s 20M sparse
	printf 'middle' | dd of=sparse bs=1 seek=$((9 << 20)) conv=notrunc status=none
	for opts in "-M big" "sparse" "-M sparse"; do
		rm -f log
		set -- $opts
		"$INSTALL" -D stage -L log -h sha256 "$@" stage/copy
		want="sha256digest=$(sha256sum <"${!#}" | cut -d' ' -f1)"
		grep -q " $want\$" log || { echo "$opts: $(cat log), want $want"; return 1; }
	done
	# The published vector, on a kept target (-C) too.
	for opts in "" -C -C; do
		"$INSTALL" $opts -D stage -L vec -h sha256 abc stage/abc
	done
	[ "$(grep -c ' sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad$' vec)" -eq 3 ]
	# -h none logs no digest.
	"$INSTALL" -D stage -L none -h none abc stage/abc
	! grep -q digest none
	# Without a log -h says that it does nothing, and the install goes on.
	run --separate-stderr "$INSTALL" -h sha256 abc stage/nolog
	[ "$status" -eq 0 ]
	[ "$stderr" = "install: -h has no effect without -L" ]
	cmp abc stage/nolog
}

@test "the digest of a stripped file is that of the stripped result" {
	cat >fakestrip <<-'EOF'
		#!/bin/sh
		printf 'stripped' >"$1"
	EOF
	chmod +x fakestrip
	for opts in -s "-s -C"; do
		STRIPBIN=$TMP/fakestrip "$INSTALL" $opts -D stage -L log -h sha256 abc stage/prog
	done
	want=$(printf 'stripped' | sha256sum | cut -d' ' -f1)
	[ "$(grep -c " size=8 sha256digest=$want\$" log)" -eq 2 ]
}

@test "installs that share a log never tear a line" {
	mkdir stage/d
	for i in $(seq 40); do printf '%s' "$i" >"f$i"; done
	# Lines longer than a pipe's atomic write.
	tags=$(printf 't%.0s' $(seq 5000))
	pids=()
	for p in $(seq 8); do
		mkdir "stage/d/$p"
		"$INSTALL" -D stage -L log -T "$tags" -h sha512 f* "stage/d/$p" &
		pids+=($!)
	done
	for pid in "${pids[@]}"; do wait "$pid"; done
	[ "$(wc -l <log)" -eq 320 ]
	bad=$(grep -c -v -E "^\./d/[1-8]/f[0-9]+ type=file uname=[^ ]+ gname=[^ ]+ mode=0755 size=[0-9]+ tags=$tags sha512digest=[0-9a-f]{128}\$" log || true)
	[ "$bad" -eq 0 ]
}

@test "refusals: a path outside -D, a bad digest name, tags too long for a record, a log that is not a plain file" {
	before=$(ls -A)
	# One byte past the tags' share of a log record once escaped.
	long_tags=$(printf '%4097s' '' | tr ' ' '#')
	# Rows: options and operands | status | message
	refused() {
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" $1
		[ "$status" -eq "$2" ]
		[ "${stderr%%$'\n'*}" = "install: ${3//@/$TMP}" ]
		[ "$(ls -A)" = "$before" ]
	}
	each_row refused <<-EOF
		-D stage -L log abc other|64|other: not inside the destination directory stage
		-D stage -L log abc stage/../x|64|stage/../x: not inside the destination directory stage
		-D stage -L log abc stagex|64|stagex: not inside the destination directory stage
		-D stage -L log -d stage/a other/b|64|other/b: not inside the destination directory stage
		-D stage -L log -l a /etc/passwd stage/p|64|/etc/passwd: not inside the destination directory stage
		-h sha384 -L log abc stage/x|64|sha384: invalid digest
		-h SHA256 abc stage/x|64|SHA256: invalid digest
		-L log -T $long_tags abc stage/x|64|-T: tags too long for the log
		-L stage abc stage/x|71|stage: a directory, not a log file
		-L stage/ abc stage/x|71|stage/: a directory, not a log file
		-L stage/no/METALOG abc stage/x|71|stage/no/METALOG: the log's directory stage/no does not exist
		-L no/METALOG -d stage/d|71|no/METALOG: the log's directory no does not exist
		-L /dev/null abc stage/x|71|/dev/null: Inappropriate file type or format
	EOF
	# Nothing was made under stage either.
	[ -z "$(ls -A stage)" ]
	# A name that no directory is at is called neither a directory nor one
	# whose directory is missing, though its open fails as if.
	no_directory() {
		run --separate-stderr "$INSTALL" -L "$1" abc stage/x
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: $1: $2" ]
	}
	each_row no_directory <<-'EOF'
		|No such file or directory
		no/|No such file or directory
		abc/|Not a directory
	EOF
	[ -z "$(ls -A stage)" ]
	ln -s log loglink
	run --separate-stderr "$INSTALL" -L loglink abc stage/x
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: loglink: Too many levels of symbolic links" ]
	[ ! -e log ] && [ ! -e stage/x ] || return 1
	mkfifo fifo
	run --separate-stderr timeout 10 "$INSTALL" -L fifo abc stage/x
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: fifo: Inappropriate file type or format" ]
}

@test "the log is made with mode 0644 less the umask; -T '' is accepted" {
	local mask want
	for mask in 022 077 000 027; do
		want=$(printf '%o' $((0644 & ~0$mask)))
		(umask "$mask" && exec "$INSTALL" -L "log$mask" abc "x$mask")
		[ "$(stat -c %a "log$mask")" = "$want" ] || { echo "umask $mask: $(stat -c %a "log$mask")"; return 1; }
	done
	"$INSTALL" -L tagged -T '' abc y
	"$INSTALL" -L plain abc y
	[ "$(sed 's|/y |/Y |' tagged)" = "$(sed 's|/y |/Y |' plain)" ]
}

@test "without -N: uname from the user database, gname from the group database" {
	require_root
	id nobody >/dev/null 2>&1 && getent group nogroup >/dev/null || skip "needs the user nobody and the group nogroup"
	# Files of nobody:nogroup, whose ids are one number under two names:
	# each name comes from its own database.
	[ "$(id -u nobody)" = "$(getent group nogroup | cut -d: -f3)" ] || skip "nobody and nogroup have different ids"
	chmod 755 "$TMP"
	mkdir w && chmod 777 w
	cp abc w/abc
	cd w
	as_nobody "$INSTALL" -L log abc f
	as_nobody "$INSTALL" -d -L log d
	as_nobody "$INSTALL" -l h -L log f h
	local name line
	for name in f d h; do
		line=$(grep "/$name " log)
		[[ $line == *" uname=nobody gname=nogroup "* ]] || { echo "$line"; return 1; }
	done
}

@test "without -N: -o and -g by names this machine knows are logged by those names; -U -o '' is an unknown name" {
	# -U: nothing is set, so an ordinary user may name root too.
	local opts line
	for opts in "-U -o root -g root" "-U -o 0 -g 0"; do
		rm -f log
		# shellcheck disable=SC2086
		"$INSTALL" $opts -L log abc stage/t
		line=$(cat log)
		[[ $line == *" uname=root gname=root "* && $line != *uid=* && $line != *gid=* ]] ||
			{ echo "$opts: $line"; return 1; }
	done
	if [ "$(id -u)" -eq 0 ]; then
		rm -f log
		"$INSTALL" -o root -g root -L log abc stage/t
		[[ $(cat log) == *" uname=root gname=root "* ]] || { cat log; return 1; }
	fi
	# An empty name is no number and no name: -U takes it as unknown, and
	# the file is installed and logged.
	rm -f log stage/t
	run --separate-stderr "$INSTALL" -U -o '' -g '' -L log abc stage/t
	[ "$status" -eq 0 ] || { echo "$status $stderr"; return 1; }
	[ -f stage/t ] && grep -q "^\..*/stage/t type=file " log
	# Without -U it is refused as an unknown user.
	run --separate-stderr "$INSTALL" -o '' -L log abc stage/u
	[ "$status" -eq 67 ] && [[ $stderr == "install: unknown user"* ]] && [ ! -e stage/u ] || { echo "$status '$stderr'"; return 1; }
}

@test "each owner and group keeps its own name when the names looked up outnumber the cache" {
	require_root
	mkdir db
	# Six owners and groups, the fifth with no name: in one run, more than
	# the names kept from one lookup to the next, and each one again after.
	local i
	for i in 1 2 3 4 6; do
		printf 'u%s:*:300%s:300%s::/:/bin/sh\n' "$i" "$i" "$i" >>db/passwd
		printf 'g%s:*:300%s:\n' "$i" "$i" >>db/group
	done
	for i in 1 2 3 4 5 6; do
		printf '%s\n' "$i" >s$i
		chown 300$i:300$i s$i
	done
	"$INSTALL" -N db -L log -l h s1 s2 s3 s4 s5 s6 s1 s3 s5 s2 stage
	local line want
	while read -r line; do
		i=${line%% *}
		i=${i##*/s}
		if [ "$i" = 5 ]; then
			want=" type=file uid=3005 gid=3005 "
		else
			want=" type=file uname=u$i uid=300$i gname=g$i gid=300$i "
		fi
		[[ $line == *"$want"* ]] || { echo "$line, want $want"; return 1; }
	done <log
	[ "$(wc -l <log)" -eq 10 ]
}

@test "without -N: a name too long to be logged whole is no name, the id is logged; one byte less is logged whole" {
	require_root
	command -v unshare >/dev/null || skip "needs unshare"
	unshare -m --propagation private true 2>/dev/null || skip "needs a mount namespace"
	# The machine's databases with two more entries, seen only inside a
	# private mount namespace.
	local fits long
	fits=$(printf "%0255d" 0 | tr 0 f)
	long=$(printf "%0256d" 0 | tr 0 l)
	cp /etc/passwd passwd
	cp /etc/group group
	printf '%s:x:3101:3101::/:/bin/sh\n%s:x:3102:3102::/:/bin/sh\n' "$fits" "$long" >>passwd
	printf '%s:x:3101:\n%s:x:3102:\n' "$fits" "$long" >>group
	printf '1\n' >s1
	printf '2\n' >s2
	chown 3101:3101 s1
	chown 3102:3102 s2
	# The file's owner (-l h) and the owner of -o and -g by number.
	# shellcheck disable=SC2016
	run --separate-stderr unshare -m --propagation private sh -c \
		'mount --bind passwd /etc/passwd && mount --bind group /etc/group &&
		"$1" -L log -l h s1 s2 stage && "$1" -L log -o 3102 -g 3102 abc stage/t' sh "$INSTALL"
	[ "$status" -eq 0 ] || { echo "$status $stderr"; return 1; }
	[[ $(grep '/stage/s1 ' log) == *" uname=$fits gname=$fits "* ]] || { cat log; return 1; }
	local line
	for line in "$(grep '/stage/s2 ' log)" "$(grep '/stage/t ' log)"; do
		[[ $line == *" uid=3102 gid=3102 "* && $line != *name=* ]] || { echo "$line"; return 1; }
	done
}
