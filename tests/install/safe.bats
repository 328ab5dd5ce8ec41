#!/usr/bin/env bats
# install -S: an existing target is replaced by a temporary file written in its
# directory and renamed over it.

load ../lib/common
load install_helpers
load ../faultinject/faults

setup() {
	common_setup
	mkdir d
	printf 'old\n' >d/t
	printf 'new\n' >s
}

teardown() {
	common_teardown
}

@test "the target becomes a new inode in one rename of a temporary beside it" {
	ln d/t d/other
	for target in d/t t; do
		case $target in
		d/t) dir=d ;;
		t) dir=. ; cd d ;;
		esac
		old_ino=$(inode "$target")
		run traced -f -qq -y -o "$TMP/trace" -e trace=%file,%desc "$INSTALL" -S -m 644 "$TMP/s" "$target"
		[ "$status" -eq 0 ]
		[ "$(cat "$target")" = new ]
		[ "$(inode "$target")" != "$old_ino" ]
		[ "$(stat -c %a "$target")" = 644 ]
		no_temporary_in .

		# The temporary is created exclusively, mode 0600, in the target's
		# directory held open (d, whichever way the operand names it), and
		# is renamed over the target there: the target, by its path or by
		# its name in d, is neither removed nor opened for writing.
		at="[0-9]+<$TMP/d>"
		grep -E "^[0-9]+ +openat\($at, \"INS@[A-Za-z0-9]{4}\", O_RDWR\|O_CREAT\|O_EXCL\|O_NOFOLLOW\|O_CLOEXEC, 0600\) = [0-9]+" "$TMP/trace"
		renames=$(grep -cE '^[0-9]+ +rename' "$TMP/trace")
		[ "$renames" -eq 1 ]
		grep -E "renameat2?\($at, \"INS@[A-Za-z0-9]{4}\", $at, \"t\"(, [^)]*)?\) += 0" "$TMP/trace"
		names="(\"$target\"|$at, \"t\")"
		refute grep -E "(unlink|truncate).*$names" "$TMP/trace"
		refute grep -E "open(at)?\(.*$names, [^)]*(O_WRONLY|O_RDWR)" "$TMP/trace"
		cd "$TMP"
		printf 'old\n' >d/t
	done
	# The other link of the old target keeps the old contents.
	[ "$(cat d/other)" = old ]
}

@test "-S on a missing target takes the direct route" {
	run traced -f -qq -o "$TMP/trace" -e trace=%file "$INSTALL" -S s d/fresh
	[ "$status" -eq 0 ]
	[ "$(cat d/fresh)" = new ]
	refute grep 'INS@' "$TMP/trace"
}

@test "-S -v tells the install once, before the rename" {
	run "$INSTALL" -S -v s d/t
	[ "$status" -eq 0 ]
	[ "$output" = "install: s -> d/t" ]
}

@test "a template near the path limit is cut short and still gives a fresh name" {
	printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/names"\n' "$TMP" >strip-log
	chmod +x strip-log
	# Directory part of 4088 bytes: "INS@" and two characters; of 4090
	# bytes: "INS@" alone.
	for row in "4088 INS@[A-Za-z0-9]{2}" "4090 INS@"; do
		read -r len pattern <<<"$row"
		dir=$(long_dir "$len")
		printf 'old\n' >"$dir/n"
		: >names
		STRIPBIN=$TMP/strip-log run "$INSTALL" -S -s s "$dir/n"
		[ "$status" -eq 0 ] || { echo "length $len: $output"; return 1; }
		[ "$(cat "$dir/n")" = new ]
		name=$(cat names)
		[ "${name%/*}" = "$dir" ]
		[[ ${name##*/} =~ ^$pattern$ ]] || { echo "length $len: ${name##*/}"; return 1; }
		no_temporary_in "$dir"
		rm -rf "${dir%%/*}"
	done
}

@test "the temporary cannot be created: status 71, the target stays" {
	set_attributes +i d
	run "$INSTALL" -S s d/t
	chattr -i d
	[ "$status" -eq 71 ]
	[[ $output =~ ^install:\ d/INS@[A-Za-z0-9]{4}:\ Operation\ not\ permitted$ ]] || { echo "$output"; return 1; }
	[ "$(cat d/t)" = old ]
	no_temporary_in d
}

@test "an immutable target that an unprivileged run cannot clear: the temporary is removed" {
	require_root
	chmod 755 "$TMP"
	chown nobody d
	set_attributes +i d/t
	chmod 644 s
	for opt in "" -b; do
		run as_nobody "$INSTALL" -S $opt s d/t
		[ "$status" -eq 71 ]
		if [ -z "$opt" ]; then
			[[ $output =~ ^install:\ rename:\ d/INS@[A-Za-z0-9]{4}\ to\ d/t:\ Operation\ not\ permitted$ ]] || { echo "$output"; return 1; }
		else
			[ "$output" = "install: rename: d/t to d/t.old: Operation not permitted" ]
		fi
		[ "$(cat d/t)" = old ]
		[ ! -e d/t.old ]
		no_temporary_in d
	done
	chattr -i d/t
}

@test "a root run clears the old target's immutable and append-only flags before replacing it" {
	require_root
	for attr in +i +a; do
		printf 'old\n' >d/t
		set_attributes "$attr" d/t
		run "$INSTALL" -S -b s d/t
		[ "$status" -eq 0 ] || { echo "$attr: $output"; return 1; }
		[ "$(cat d/t)" = new ]
		[ "$(cat d/t.old)" = old ]
		# The backup does not keep the flag.
		lsattr d/t.old | cut -d' ' -f1 | refute grep -q '[ia]'
		rm -f d/t.old
	done
}

# Failures that only fault injection reaches: the count of the call is that
# of this order of calls (rename: the backup's link over the backup name,
# then the temporary).
@test "the rename of the temporary fails" {
	[ -n "${FAULTLIB:-}" ] || skip "no fault-injection library"
	run with_faults renameat:EXDEV:2 "$INSTALL" -S -b s d/t
	[ "$status" -eq 71 ]
	[[ $output =~ ^install:\ rename:\ d/INS@[A-Za-z0-9]{4}\ to\ d/t:\ Invalid\ cross-device\ link$ ]] || { echo "$output"; return 1; }
	# The backup is a link of the old target, which stays at the path.
	[ "$(cat d/t)" = old ]
	[ "$(cat d/t.old)" = old ]
	no_temporary_in d
}

@test "-S -b where the file system makes no hard links: two renames, the same result" {
	[ -n "${FAULTLIB:-}" ] || skip "no fault-injection library"
	local e
	for e in EPERM EOPNOTSUPP EMLINK EXDEV; do
		printf 'old\n' >d/t
		run with_faults "linkat:$e:1" "$INSTALL" -S -b -v s d/t
		[ "$status" -eq 0 ] || { echo "$e: $output"; return 1; }
		[ "$output" = "install: d/t -> d/t.old
install: s -> d/t" ]
		[ "$(cat d/t)" = new ]
		[ "$(cat d/t.old)" = old ]
		no_temporary_in d
	done
}
