#!/usr/bin/env bats
# install under injected faults: the failures of the installation sequence
# and of the copy and compare routines that no ordinary run can bring about.
# Each row gives the fixture, the fault (see tests/faultinject/faultinject.c;
# the counts follow install's order of calls), the options, and what must
# come of it: the status, the message and what is left on disk.

bats_require_minimum_version 1.5.0

load ../lib/common
load ../faultinject/faults

setup() {
	common_setup
	[ -n "${FAULTLIB:-}" ] || skip "no fault-injection library"
}

teardown() {
	common_teardown
}

CONTENT='hello world'

# Lays out fixture KIND in a fresh directory: src always (12 bytes), and
#   new        no target
#   linked     no target, lsrc a symbolic link to src
#   old        t holds "old"
#   same       t holds the source's bytes, mode 0600; a second link, keep,
#              holds on to its inode, which a new t could otherwise reuse
#   same-immutable  as same, t immutable
#   src-immutable   no target, src immutable
#   big        no target, src of 100000 bytes
#   same-big   as same, with 4 MiB: large enough to be compared through mappings
fixture() {
	printf '%s\n' "$CONTENT" >src
	case $1 in
	new) ;;
	linked) ln -s src lsrc ;;
	old) printf 'old\n' >t ;;
	same) cp src t && chmod 600 t && ln t keep ;;
	same-immutable) fixture same && chattr +i t ;;
	src-immutable) chattr +i src ;;
	big) head -c 100000 /dev/zero | tr '\0' x >src ;;
	same-big) head -c 4194304 /dev/zero | tr '\0' x >src && cp src t && chmod 600 t && ln t keep ;;
	*) echo "unknown fixture $1"; return 1 ;;
	esac
}

# Needs chattr and a file system that keeps attributes here.
require_attributes() {
	: >attr.probe
	set_attributes +d attr.probe
	rm -f attr.probe
}

has_attr() {
	lsattr -d "$2" | cut -d' ' -f1 | grep -q "$1"
}

# Checks one word of the "left on disk" column.
check_left() {
	case $1 in
	absent) [ ! -e t ] ;;
	empty) [ -f t ] && [ ! -s t ] ;;
	old) [ "$(cat t)" = old ] ;;
	new) [ "$(cat t)" = "$CONTENT" ] ;;
	copied) cmp -s src t ;;
	kept) [ "$(stat -c %i t)" = "$(stat -c %i keep)" ] && cmp -s src t ;;
	rewritten) [ "$(stat -c %i t)" != "$(stat -c %i keep)" ] && cmp -s src t ;;
	immutable) has_attr i t ;;
	plain) ! has_attr i t ;;
	notemp) [ -z "$(find . -name 'INS@*')" ] ;;
	digested) grep -q " sha256digest=$(sha256sum <t | cut -d' ' -f1)\$" log ;;
	nolog) [ ! -s log ] ;;
	*) echo "unknown check $1"; return 1 ;;
	esac
}

# One row of a table, for each_row, in a directory of its own:
#   fixture | FAULTS | options and operands | status | message (a pattern) | left on disk
fault_row() {
	mkdir row
	cd row
	fixture "$1"
	# shellcheck disable=SC2086
	FAULTS_LOG=$TMP/faults.log run --separate-stderr with_faults "$2" "$INSTALL" $3
	# A row whose fault never struck would show nothing.
	[ -s "$TMP/faults.log" ]
	rm -f "$TMP/faults.log"
	[ "$status" -eq "$4" ]
	# shellcheck disable=SC2053
	[[ $stderr == $5 ]]
	local word
	for word in $6; do
		check_left "$word"
	done
	find . -exec chattr -i {} + 2>/dev/null || true
	cd .. && rm -rf row
}

@test "a failed status query or mode change of the file being installed fails the install: a new file is removed, an old or kept target stays" {
	# statx: the target, the source by name and by its descriptor, then
	# the working descriptor (with -C the old target's, opened to compare).
	each_row fault_row <<-'EOF'
	new|statx:EIO:4|-m 644 src t|71|install: t: Input/output error|absent
	same|statx:EIO:4|-C src t|71|install: t: Input/output error|kept
	new|fchmod:EPERM:1|-m 644 src t|71|install: t: chmod: Operation not permitted|absent
	old|fchmod:EROFS:1|-S -m 644 src t|71|install: t: chmod: Read-only file system|old notemp
	same|fchmod:EPERM:1|-C -m 644 src t|71|install: t: chmod: Operation not permitted|kept
	EOF
}

@test "flags: a kept immutable target whose flag cannot be cleared fails on its mode change; source flags that cannot be read or set are left off without -f" {
	require_root
	require_attributes
	# fchflags is two ioctl calls: read the attributes, then set them.
	each_row fault_row <<-'EOF'
	same-immutable|ioctl:EPERM:2|-C -m 644 src t|71|install: t: chmod: Operation not permitted|kept immutable
	src-immutable|ioctl:EIO:1+|src t|0||new plain
	src-immutable|ioctl:EIO:2|-M src t|0||new plain
	EOF
}

# Each route of the copy, on its own: a clone refused (as by ext4 and tmpfs)
# leads to the in-kernel copy, and an in-kernel copy refused to the loop.
LOOP=ficlone:EOPNOTSUPP:1,copy_file_range:EXDEV:1

@test "copy_contents: the loop's short and failed writes and reads" {
	each_row fault_row <<-EOF
	new|$LOOP,write:short:1|src t|71|install: short write to t: 6 bytes written, 12 bytes asked to write|absent
	big|$LOOP,write:short:2|src t|71|install: short write to t: 17232 bytes written, 100000 bytes asked to write|absent
	new|$LOOP,write:=0:1|src t|71|install: short write to t: 0 bytes written, 12 bytes asked to write|absent
	old|$LOOP,write:short:1|-S src t|71|install: short write to INS@????: 6 bytes written, 12 bytes asked to write|old notemp
	old|$LOOP,write:EIO:1|-S -M src t|71|install: INS@????: Input/output error|old notemp
	old|$LOOP,read:EIO:1|-S -M src t|71|install: src: Input/output error|old notemp
	EOF
}

@test "copy_contents: a full file system, a quota, the file-size limit and an I/O error on every route" {
	local e msg rows=
	for e in ENOSPC:'No space left on device' EDQUOT:'Disk quota exceeded' \
		EFBIG:'File too large' EIO:'Input/output error'; do
		msg=${e#*:}
		e=${e%%:*}
		rows+="new|$LOOP,write:$e:1|src t|71|install: t: $msg|absent
"
		# An in-kernel copy's I/O error may be the source's or the
		# target's: the loop goes on from there and tells which.
		if [ "$e" = EIO ]; then
			rows+="new|copy_file_range:$e:1,write:$e:1|src t|71|install: t: $msg|absent
old|copy_file_range:$e:1,write:$e:1|-S src t|71|install: INS@????: $msg|old notemp
new|copy_file_range:$e:1,read:$e:1|src t|71|install: src: $msg|absent
old|copy_file_range:$e:1,read:$e:1|-S src t|71|install: src: $msg|old notemp
"
		else
			rows+="new|copy_file_range:$e:1|src t|71|install: t: $msg|absent
old|copy_file_range:$e:1|-S src t|71|install: INS@????: $msg|old notemp
"
		fi
		# A clone that hits the file-size limit, or fails with an I/O
		# error, hands over to the copy, which stops where the loop would
		# and names the file that failed.
		case $e in
		EFBIG) continue ;;
		EIO)
			rows+="new|ficlone:$e:1,copy_file_range:$e:1,read:$e:1|src t|71|install: src: $msg|absent
old|ficlone:$e:1,copy_file_range:$e:1,write:$e:1|-S src t|71|install: INS@????: $msg|old notemp
"
			continue
			;;
		esac
		rows+="new|ficlone:$e:1|src t|71|install: t: $msg|absent
old|ficlone:$e:1|-S src t|71|install: INS@????: $msg|old notemp
"
	done
	each_row fault_row <<<"$rows"
}

@test "copy_contents: an in-kernel copy cut short reads as the loop's cut" {
	# The first call moves 70000 bytes: the loop's failing write would be
	# the second chunk's, 4464 bytes in; 65536 bytes end the first chunk
	# exactly, so the loop's next write fails.
	each_row fault_row <<-'EOF'
	big|copy_file_range:=70000:1,copy_file_range:ENOSPC:2|src t|71|install: short write to t: 4464 bytes written, 100000 bytes asked to write|absent
	big|copy_file_range:=65536:1,copy_file_range:ENOSPC:2|src t|71|install: t: No space left on device|absent
	big|copy_file_range:short:1|src t|0||copied
	big|copy_file_range:=70000:1,copy_file_range:EIO:2,read:EIO:1|src t|71|install: src: Input/output error|absent
	EOF
}

@test "copy_contents: a refused clone or in-kernel copy hands over to the next route" {
	each_row fault_row <<-'EOF'
	new|ficlone:EOPNOTSUPP:1|src t|0||new
	new|ficlone:EXDEV:1|src t|0||new
	new|ficlone:EFBIG:1|src t|0||new
	new|ficlone:EIO:1|src t|0||new
	new|copy_file_range:EXDEV:1|src t|0||new
	new|copy_file_range:EINVAL:1|src t|0||new
	new|copy_file_range:ENOSYS:1|-S src t|0||new notemp
	big|copy_file_range:short:1,copy_file_range:EXDEV:2|src t|0||copied
	EOF
}

@test "the source's open: without openat2 (no such call, or a sandbox's refusal) or /proc, by its name; errors told with their own number" {
	# The source reached through a link is held by O_PATH (open #3) and
	# opened for reading inside /proc, held by O_PATH (open #4), through
	# its fd directory (openat #1) once it shows to be the kernel's
	# (fstatfs), else by its name.
	each_row fault_row <<-'EOF'
	new|openat2:ENOSYS:1+|src t|0||new
	new|openat2:EPERM:1+|src t|0||new
	linked|openat2:ENOSYS:1+|lsrc t|0||new
	linked|openat2:EPERM:1+|lsrc t|0||new
	new|openat2:EACCES:1|src t|71|install: src: Permission denied|absent
	linked|open:ENOENT:4|lsrc t|0||new
	linked|open:EACCES:4|lsrc t|0||new
	linked|openat:ENOENT:1|lsrc t|0||new
	linked|openat:EACCES:1|lsrc t|71|install: lsrc: Permission denied|absent
	linked|open:ENOENT:3|lsrc t|71|install: lsrc: No such file or directory|absent
	linked|fstatfs:ENOSYS:1|lsrc t|0||new
	EOF
}

@test "compare_contents: reads only; a failed or short read counts as a difference" {
	# Files of every size are read at offsets, 4 MiB ones too.
	each_row fault_row <<-'EOF'
	same-big|pread:EIO:3|-C src t|0||rewritten
	same-big|pread:short:4|-C src t|0||rewritten
	same|pread:EIO:1|-C src t|0||rewritten
	same|pread:EIO:2|-C src t|0||rewritten
	same|pread:short:2|-C src t|0||rewritten
	same|pread:short:1|-C src t|0||kept
	EOF
}

@test "-L: a record written short fails the install with status 71, and removes the file installed" {
	each_row fault_row <<-'EOF'
	new|writev:short:1@log|-L log src t|71|install: log: Input/output error|absent
	old|writev:short:1@log|-d -L log d|71|install: log: Input/output error|old
	EOF
}

@test "-L: the log's status query, and a read of what is digested, fail the install; EINTR is read again" {
	# The log's status is taken when it is opened (1), when it is taken
	# under the lock (2), then before each record (3).
	# -h reads a hard link's source (that has no line in the log) and the
	# stripped file again to digest them.
	printf '#!/bin/sh\nprintf "stripped\\n" >"$1"\n' >strip.sh
	chmod +x strip.sh
	STRIPBIN=$TMP/strip.sh each_row fault_row <<-'EOF'
	new|fstat:EIO:1@log|-L log src t|71|install: log: Input/output error|absent
	new|fstat:EIO:2@log|-L log src t|71|install: log: Input/output error|absent nolog
	new|fstat:EIO:3@log|-L log src t|71|install: log: Input/output error|absent nolog
	new|fstat:EIO:2@log|-d -L log t|71|install: log: Input/output error|nolog
	new|fstat:EIO:3@log|-d -L log t|71|install: log: Input/output error|nolog
	new|pread:EIO:1@src|-L log -h sha256 -l h src t|71|install: src: Input/output error|nolog
	new|pread:EINTR:1@src|-L log -h sha256 -l h src t|0||new digested
	new|pread:EIO:1@t|-s -L log -h sha256 src t|71|install: t: Input/output error|absent nolog
	new|pread:EINTR:1@t|-s -L log -h sha256 src t|0||digested
	EOF
}

@test "-l s: the link just made cannot be opened or its status taken: the temporary is removed" {
	# The open and the status query of the temporary link, by their counts.
	each_row fault_row <<-'EOF'
	old|openat:EIO:1|-l s src t|71|install: INS@????: Input/output error|old notemp
	old|statx:EACCES:3|-l s src t|71|install: INS@????: Permission denied|old notemp
	new|openat:EIO:1|-l s src t|71|install: INS@????: Input/output error|absent notemp
	EOF
}

@test "the exclusive creation is tried 8 times while entries keep appearing at the name" {
	# Each failed creation finds an entry at the name, which is removed
	# before the next try: the eighth failure ends the run.
	local n fixture faults i
	for fixture in new old; do
		for n in 7 8; do
			mkdir row && cd row
			fixture "$fixture"
			faults=
			for ((i = 1; i <= n; i++)); do
				faults+=${faults:+,}openat:EEXIST:$i@t
			done
			FAULTS_LOG=$TMP/faults.log run --separate-stderr with_faults "$faults" "$INSTALL" src t
			[ "$(wc -l <"$TMP/faults.log")" -eq "$n" ] || { echo "$fixture $n: $(cat "$TMP/faults.log")"; return 1; }
			rm -f "$TMP/faults.log"
			if [ "$n" -eq 7 ]; then
				[ "$status" -eq 0 ] && check_left new || { echo "$fixture $n: $status $stderr"; return 1; }
			else
				[ "$status" -eq 71 ] && [ "$stderr" = "install: t: File exists" ] ||
					{ echo "$fixture $n: $status $stderr"; return 1; }
			fi
			cd .. && rm -rf row
		done
	done
}

@test "a temporary link is removed when its rename fails: -l's, and the backup link of -S -b" {
	each_row fault_row <<-'EOF'
	old|rename:EIO:1,renameat:EIO:1|-S -b src t|71|install: rename: t to t.old: Input/output error|old notemp
	old|rename:EIO:1,renameat:EIO:1|-l s src t|71|install: *Input/output error|old notemp
	old|rename:EIO:1,renameat:EIO:1|-l h src t|71|install: *Input/output error|old notemp
	EOF
}

@test "-d: where the kernel lacks fchmodat2, a directory's mode is set through its entry in the kernel's /proc" {
	FAULTS_LOG=$TMP/faults.log run --separate-stderr with_faults fchmodat2:ENOSYS:1+ "$INSTALL" -d -m 700 a/b
	[ -s faults.log ] || { echo "no fault injected"; return 1; }
	[ "$status" -eq 0 ] && [ -z "$stderr" ] || { echo "$status $stderr"; return 1; }
	[ "$(stat -c %a a/b)" = 700 ]
	# Another failure of fchmodat2 is told as the mode change's.
	run --separate-stderr with_faults fchmodat2:EPERM:1 "$INSTALL" -d -m 700 c
	[ "$stderr" = "install: chmod 700 c: Operation not permitted" ] || { echo "$status $stderr"; return 1; }
}
