#!/usr/bin/env bats
# install -U and -N: an ordinary user stages a root-owned tree: owner, group
# and flags go only into the log, names come from the image's own passwd and
# group files, and bsdtar turns the log into an archive with those owners.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
	mkdir etc stage
	# The image's database, with lines a strict reader must skip.
	cat >etc/passwd <<-'EOF'
		root:x:0:0:root:/root:/bin/sh
		broken line without colons
		toor:x:notanumber:0:::/bin/sh
		:x:5:5::/:/bin/sh
		+nis::::::
		builder:x:4242:4343::/home/builder:/bin/sh
	EOF
	cat >etc/group <<-'EOF'
		wheel:x:0:root
		staff:x:bad:
		staff:x:50:builder
		builders:x:4343:
	EOF
	printf '#!/bin/sh\necho hi\n' >prog
	printf 'library\n' >libfoo.so.1
	chmod -R a+rX .
	chmod a+rwx . stage
}

teardown() {
	common_teardown
}

# Runs install as an ordinary user: nobody when the tests run as root.
as_user() {
	if is_root; then
		setpriv --reuid=65534 --regid=65534 --clear-groups "$INSTALL" "$@"
	else
		"$INSTALL" "$@"
	fi
}

# The user and group ids of that user.
as_user_ids() {
	if is_root; then echo 65534:65534; else echo "$(id -u):$(id -g)"; fi
}

stage_tree() {
	as_user -U -N etc -D stage -L METALOG -d -o root -g wheel -m 755 stage/usr stage/usr/bin stage/usr/lib
	as_user -U -N etc -D stage -L METALOG -o root -g wheel -m 4755 -f schg prog stage/usr/bin/prog
	as_user -U -N etc -D stage -L METALOG -o builder -g staff -m 640 libfoo.so.1 stage/usr/lib
	as_user -U -N etc -D stage -L METALOG -o root -g wheel -l r stage/usr/lib/libfoo.so.1 stage/usr/lib/libfoo.so
	as_user -U -N etc -D stage -L METALOG -l h stage/usr/bin/prog stage/usr/bin/prog2
}

@test "an ordinary user stages a root-owned tree, links included" {
	stage_tree
	# The files belong to the user who installed them; the modes are set.
	me=$(as_user_ids)
	[ "$(stat -c %u:%g:%a stage/usr/bin/prog)" = "$me:4755" ]
	[ "$(stat -c %u:%g:%a stage/usr/lib/libfoo.so.1)" = "$me:640" ]
	[ "$(stat -c %u:%g stage/usr/lib/libfoo.so)" = "$me" ]
	[ "$(readlink stage/usr/lib/libfoo.so)" = libfoo.so.1 ]
	diff -u - METALOG <<-'EOF'
		./usr type=dir uname=root uid=0 gname=wheel gid=0 mode=0755
		./usr/bin type=dir uname=root uid=0 gname=wheel gid=0 mode=0755
		./usr/lib type=dir uname=root uid=0 gname=wheel gid=0 mode=0755
		./usr/bin/prog type=file uname=root uid=0 gname=wheel gid=0 mode=4755 size=18 flags=schg
		./usr/lib/libfoo.so.1 type=file uname=builder uid=4242 gname=staff gid=50 mode=0640 size=8
		./usr/lib/libfoo.so type=link uname=root uid=0 gname=wheel gid=0 link=libfoo.so.1
		./usr/bin/prog2 type=file uname=root uid=0 gname=wheel gid=0 mode=4755 size=18 flags=schg
	EOF
}

@test "bsdtar turns the log into an archive with the logged owners, modes and links" {
	command -v bsdtar >/dev/null || skip "needs bsdtar (libarchive-tools)"
	stage_tree
	(cd stage && bsdtar -cf ../image.tar @../METALOG)
	# Type and mode, owner, group, name (and what a link leads to).
	bsdtar -tvf image.tar |
		awk '{ s = $1 " " $3 " " $4; for (i = 9; i <= NF; i++) s = s " " $i; print s }' | sort >listing
	diff -u <(sort <<-'EOF'
		-rw-r----- builder staff ./usr/lib/libfoo.so.1
		-rwsr-xr-x root wheel ./usr/bin/prog
		drwxr-xr-x root wheel ./usr/
		drwxr-xr-x root wheel ./usr/bin/
		drwxr-xr-x root wheel ./usr/lib/
		hrwsr-xr-x root wheel ./usr/bin/prog2 link to ./usr/bin/prog
		lrwxrwxrwx root wheel ./usr/lib/libfoo.so -> libfoo.so.1
	EOF
	) listing
	# The contents arrived.
	mkdir out
	bsdtar -xf image.tar -C out --no-same-owner
	cmp prog out/usr/bin/prog
	[ "$(readlink out/usr/lib/libfoo.so)" = libfoo.so.1 ]
	# The image's ids are in the archive: extracted by their numbers, and
	# by name on a machine that does not know the name.
	is_root || return 0
	mkdir numeric named
	bsdtar -xpf image.tar -C numeric --numeric-owner
	[ "$(stat -c %u:%g numeric/usr/lib/libfoo.so.1)" = 4242:50 ]
	[ "$(stat -c %u:%g numeric/usr/bin/prog)" = 0:0 ]
	getent passwd builder >/dev/null && return 0
	bsdtar -xpf image.tar -C named
	[ "$(stat -c %u named/usr/lib/libfoo.so.1)" = 4242 ]
}

@test "-U without -L only skips what needs privilege" {
	as_user -U -o nosuchuser-xyz -g 12345 -f schg,nodump -m 600 prog t
	[ "$(stat -c %u:%g:%a t)" = "$(as_user_ids):600" ]
	as_user -U -d -o root -g 0 -m 700 d
	[ "$(stat -c %u:%g:%a d)" = "$(as_user_ids):700" ]
	if command -v lsattr >/dev/null; then
		! lsattr -d t 2>/dev/null | cut -d' ' -f1 | grep -q '[id]'
	fi
}

@test "-N: names resolved from the image's files only" {
	# Rows: options | status | message
	unknown() {
		# shellcheck disable=SC2086
		run --separate-stderr as_user -U -N etc -D stage -L METALOG $1 prog stage/p
		[ "$status" -eq "$2" ]
		[ "$stderr" = "install: $3" ]
		[ ! -e stage/p ] && [ ! -e METALOG ]
	}
	each_row unknown <<-'EOF'
		-o toor|67|unknown user toor
		-o nobody|67|unknown user nobody
		-g staffx|67|unknown group staffx
		-g daemon -o nobody|67|unknown group daemon
	EOF
	# A number that names nobody in the image is still an id.
	as_user -U -N etc -D stage -L METALOG -o 77 -g 50 prog stage/p
	[ "$(cat METALOG)" = "./p type=file uid=77 gname=staff gid=50 mode=0755 size=18" ]
	# Without -U the ids of the image's names are applied.
	if is_root; then
		"$INSTALL" -N etc -o builder -g builders prog q
		[ "$(stat -c %u:%g q)" = 4242:4343 ]
	fi
	# A dbdir without the files.
	mkdir empty
	run --separate-stderr as_user -U -N empty -o root prog stage/r
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: empty/passwd: No such file or directory" ]
	: >empty/passwd
	run --separate-stderr as_user -U -N empty -o root prog stage/r
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: empty/group: No such file or directory" ]
	[ ! -e stage/r ]
}
