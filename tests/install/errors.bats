#!/usr/bin/env bats
# Failures that an unprivileged user meets: files that cannot be opened or
# removed, and owner, mode and flags that cannot be set. The file this call
# wrote is removed first; a kept old target, which it did not write, stays.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
	require_root
	command -v setpriv >/dev/null || skip "needs setpriv"
	chmod 755 "$TMP"
	printf 'data\n' >s
	chmod 644 s
	# A directory where the other user may create and remove files.
	mkdir w
	chmod 777 w
}

teardown() {
	common_teardown
}

# Runs install as the user nobody, its messages apart in $stderr.
install_as_nobody() {
	run --separate-stderr as_nobody "$INSTALL" "$@"
}

@test "a source or a target that cannot be opened" {
	cp s locked
	chmod 000 locked
	install_as_nobody locked w/t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: locked: Permission denied" ]
	[ ! -e w/t ]

	cp s w/t
	chmod 600 w/t
	install_as_nobody -C s w/t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: w/t: Permission denied" ]
	[ "$(cat w/t)" = data ]
	[ "$(stat -c %u:%a w/t)" = 0:600 ]
}

@test "the directory form: what is found at the name after its creation failed is told as before" {
	# The directory form creates first and looks at an old target only when
	# the name is taken; the order of the checks and messages is kept.
	cp s locked
	chmod 000 locked
	mkdir w/locked w/s w/e w/f w/l
	chmod 777 w/e w/f w/l
	printf 'old\n' >w/f/s
	ln -s ../../s w/l/s
	# Rows: source, directory, status, message, what the name holds after.
	told() {
		install_as_nobody "$1" "$2"
		[ "$status" -eq "$3" ]
		[ "$stderr" = "$4" ]
		case $5 in
		dir) [ -d "$2/$1" ] ;;
		copy) [ -f "$2/$1" ] && [ ! -L "$2/$1" ] && cmp s "$2/$1" ;;
		none) [ ! -e "$2/$1" ] && [ ! -L "$2/$1" ] ;;
		esac
	}
	each_row told <<-EOF
		locked|w|0|install: w/locked: Inappropriate file type or format|dir
		s|w|0|install: w/s: Inappropriate file type or format|dir
		locked|w/e|71|install: locked: Permission denied|none
		s|w/f|0||copy
		s|w/l|64|install: s and w/l/s are the same file|
	EOF
}

@test "owner, mode or flags that cannot be set: the written file is removed" {
	# Rows: options | message after "install: w/t: ".
	removed() {
		rm -f w/t
		printf 'old\n' >w/t
		# shellcheck disable=SC2086
		install_as_nobody $1 s w/t
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: w/t: $2" ]
		[ ! -e w/t ]
	}
	each_row removed <<-'EOF'
		-o root|chown/chgrp: Operation not permitted
		-g root|chown/chgrp: Operation not permitted
		-f uchg|chflags: Operation not permitted
		-S -f sappnd|chflags: Operation not permitted
	EOF
}

@test "owner, mode or flags that cannot be set on a kept target: it stays" {
	# Rows: owner of the old target, options | message after "install: w/t: ".
	kept() {
		rm -f w/t
		cp s w/t
		chown "$1" w/t
		chmod 644 w/t
		# shellcheck disable=SC2086
		install_as_nobody -C $2 s w/t
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: w/t: $3" ]
		[ "$(cat w/t)" = data ]
	}
	each_row kept <<-'EOF'
		root|-m 600|chmod: Operation not permitted
		nobody|-m 644 -o root|chown/chgrp: Operation not permitted
		nobody|-m 644 -f uchg|chflags: Operation not permitted
	EOF
}

@test "an old target that can neither be removed nor opened: the removal's error" {
	# In a sticky directory only the owner may remove a file.
	mkdir sticky
	chmod 1777 sticky
	cp s sticky/t
	chmod 644 sticky/t
	printf 'new\n' >n
	install_as_nobody -m 644 n sticky/t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: sticky/t: Operation not permitted" ]
	[ "$(cat sticky/t)" = data ]

	# One that can be opened is rewritten in place. The times of another
	# user's file cannot be set: -p goes on without them.
	chmod 666 sticky/t
	touch -d '2001-01-01 00:00:00' n
	install_as_nobody -p -m 666 n sticky/t
	[ "$status" -eq 0 ]
	[ -z "$stderr" ]
	[ "$(cat sticky/t)" = new ]
	[ "$(stat -c %u sticky/t)" = 0 ]
	[ "$(stat -c %Y sticky/t)" != "$(stat -c %Y n)" ]
}

@test "an immutable old target that the user may not unlock" {
	command -v chattr >/dev/null || skip "needs chattr"
	printf 'old\n' >w/t
	chattr +i w/t || skip "no attributes on this file system"
	install_as_nobody s w/t
	chattr -i w/t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: w/t: Operation not permitted" ]
	[ "$(cat w/t)" = old ]
}

@test "a source that is its own target and cannot be removed is not truncated" {
	mkdir sticky
	chmod 1777 sticky
	printf 'precious contents\n' >sticky/f
	chmod 666 sticky/f
	for opt in "" -M; do
		# shellcheck disable=SC2086
		install_as_nobody $opt -m 666 sticky/f sticky
		[ "$status" -eq 64 ]
		[ "$stderr" = "install: sticky/f and sticky/f are the same file" ]
		[ "$(cat sticky/f)" = "precious contents" ]
	done
}
