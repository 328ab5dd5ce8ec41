#!/usr/bin/env bats
# install -L: the lock that the log's writers take lies in a file beside the
# log that only they can open, so that a reader of the log cannot stall a
# run; a log from which a cut record could not be taken back is refused
# before anything is installed; a record that the file system has no room
# for is refused before a byte of it is written.

bats_require_minimum_version 1.5.0

load ../lib/common
load ../lib/second_user

setup() {
	common_setup
	printf 'abc' >abc
}

teardown() {
	[ -z "${HOLDER:-}" ] || kill "$HOLDER" 2>/dev/null || true
	second_user_remove
	common_teardown
}

# Starts KIND (flock, posix or ofd) of read lock on FILE, held by the second
# user, in the background (its id in HOLDER); fails when it cannot be had.
hold_read_lock() {
	rm -f held
	as_other perl -e '
		use Fcntl qw(:flock :seek F_SETLK F_RDLCK);
		my ($kind, $file) = @ARGV;
		open(my $fh, "<", $file) or die "open: $!\n";
		if ($kind eq "flock") {
			flock($fh, LOCK_SH) or die "flock: $!\n";
		} else {
			my $cmd = $kind eq "posix" ? F_SETLK : 37; # F_OFD_SETLK
			my $lock = pack("s s x4 q q i x4", F_RDLCK, SEEK_SET, 0, 0, 0);
			fcntl($fh, $cmd, $lock) or die "fcntl: $!\n";
		}
		$| = 1;
		print "held\n";
		sleep 60;' "$1" "$2" >held 2>held.err &
	HOLDER=$!
	wait_for 10 held_or_gone
	grep -qs held held || { cat held.err; return 1; }
}

held_or_gone() {
	grep -qs held held || ! kill -0 "$HOLDER" 2>/dev/null
}

@test "a reader of the log holding any kind of read lock cannot stall a run; it cannot open the lock file" {
	second_user_create
	command -v perl >/dev/null || skip "needs perl to take the read locks"
	chmod 755 "$TMP"
	"$INSTALL" -L log abc first
	local kind
	for kind in flock posix ofd; do
		hold_read_lock "$kind" log
		run --separate-stderr timeout 10 "$INSTALL" -L log abc "t-$kind"
		[ "$status" -eq 0 ] || { echo "$kind: $status $stderr"; return 1; }
		grep -q "/t-$kind type=file " log || return 1
		kill "$HOLDER" && wait "$HOLDER" 2>/dev/null || true
		HOLDER=
		# The lock file is not the reader's to lock.
		run hold_read_lock "$kind" log.lock
		[ "$status" -ne 0 ] && grep -q "Permission denied" held.err || { echo "$kind: lock file opened"; return 1; }
		HOLDER=
	done
	[ "$(wc -l <log)" -eq 4 ]
	[ "$(stat -c %a log)" = 644 ] && [ "$(stat -c '%a %U' log.lock)" = "600 root" ]
}

@test "the lock file: the log's owner and group, only its writers' permissions; a planted one is refused" {
	require_root
	second_user_create
	# Rows: the log's owner:group | its mode | the lock's owner:group and mode
	lock_made() {
		rm -f log log.lock
		: >log
		chown "${1/OTHER/$OTHER}" log
		chmod "$2" log
		"$INSTALL" -L log abc t
		[ "$(stat -c '%U:%G %a' log.lock)" = "${3/OTHER/$OTHER}" ]
	}
	each_row lock_made <<-'EOF'
		root:root|644|root:root 600
		OTHER:root|644|OTHER:root 600
		root:nogroup|664|root:nogroup 660
		root:root|666|root:root 666
	EOF
	# A lock file that another user made, or a link, is refused before
	# anything is installed.
	rm -f log log.lock t
	: >log
	cp log before
	: >log.lock
	chown "$OTHER" log.lock
	run --separate-stderr "$INSTALL" -L log abc t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: log.lock: the lock of the log log may be opened by others than the log's writers" ]
	# A second link to a file of root's is left as it is.
	rm log.lock
	printf 'keep' >roots && chmod 644 roots
	ln roots log.lock
	run --separate-stderr "$INSTALL" -L log abc t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: log.lock: the lock of the log log may be opened by others than the log's writers" ]
	[ "$(stat -c '%a %U' roots)" = "644 root" ] || { echo "roots changed: $(stat -c '%a %U' roots)"; return 1; }
	rm log.lock
	ln -s elsewhere log.lock
	run --separate-stderr "$INSTALL" -L log abc t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: log.lock: Too many levels of symbolic links" ]
	[ ! -e t ] && [ ! -e elsewhere ] && cmp log before
}

@test "a file of root's that the log's owner moves in as the lock file is never given to that owner" {
	require_root
	second_user_create
	chmod 755 "$TMP"
	# A directory of the other user's, which holds a file that root put
	# there for no eyes but root's, and a log of the other user's.
	mkdir d && chown "$OTHER" d
	printf 'secret' >d/key && chmod 600 d/key
	as_other mv d/key d/log.lock
	as_other touch d/log
	run --separate-stderr "$INSTALL" -L d/log abc d/t
	[ "$(stat -c '%U %a' d/log.lock)" = "root 600" ] || { echo "the lock: $(stat -c '%U:%G %a' d/log.lock)"; return 1; }
	run as_other cat d/log.lock
	[ "$status" -ne 0 ] && [[ $output != *secret* ]]
}

@test "a lock held by a stopped writer ends the run after 5 seconds: a message naming the log, status 71, no record" {
	command -v flock >/dev/null || skip "needs flock (util-linux)"
	"$INSTALL" -L log abc first
	cp log before
	printf 'old' >old
	# The holder is the process that teardown kills: the lock's descriptor
	# passes to sleep through exec.
	(exec 9<>log.lock && flock 9 && exec sleep 30) >/dev/null 2>&1 &
	HOLDER=$!
	wait_for 10 refute flock -n log.lock true
	SECONDS=0
	run --separate-stderr "$INSTALL" -L log abc t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: log: another run has held the log's lock (log.lock) for 5 seconds" ]
	((SECONDS >= 4 && SECONDS <= 8)) || { echo "after $SECONDS s"; return 1; }
	[ ! -e t ] && cmp log before
}

# Checks that the last run was refused with status 71 and the message
# "install: log: $1", that t was not installed and that log is unchanged.
refused_before_anything() {
	[ "$status" -eq 71 ] || { echo "$status $stderr"; return 1; }
	[ "$stderr" = "install: log: $1" ] || { echo "$stderr"; return 1; }
	[ ! -e t ] || { echo "installed"; return 1; }
	cmp log before
}

@test "a log that may be written but not read is refused before anything is installed" {
	printf './a type=dir\n' >log
	cp log before
	chmod 200 log
	# Root reads it all the same: the user nobody writes it.
	if is_root; then
		chmod 755 "$TMP" && chmod 777 . && chown 65534 log
		run --separate-stderr as_nobody "$INSTALL" -L log abc t
	else
		run --separate-stderr "$INSTALL" -L log abc t
	fi
	chmod 600 log
	refused_before_anything "may be written but not read: a record cut short could not be found"
}

@test "an append-only log is refused before anything is installed" {
	require_root
	printf './a type=dir\n' >log
	cp log before
	set_attributes +a log
	run --separate-stderr "$INSTALL" -L log abc t
	chattr -a log
	refused_before_anything "append-only: a record cut short could not be taken back" || return 1
	# The refused run made no lock file either.
	[ ! -e log.lock ]
}

@test "a full file system refuses the record before a byte is written, and the file is not installed; ramfs logs" {
	require_root
	scratch_mount tmpfs size=64k m
	printf '#%4094s\n' '' >m/log
	cp m/log before
	# The rest of the file system filled.
	dd if=/dev/zero of=m/fill bs=4096 status=none 2>/dev/null || true
	blocks=$(stat -c %b m/log)
	run --separate-stderr "$INSTALL" -L m/log abc t
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: m/log: No space left on device" ]
	[ ! -e t ] && cmp m/log before || return 1
	# Nothing reserved is left past the log's end.
	[ "$(stat -c %b m/log)" -eq "$blocks" ]
	# ramfs reserves nothing: the record is written as it is.
	scratch_mount ramfs '' r
	"$INSTALL" -L r/log abc t
	grep -q "/t type=file " r/log
}

@test "a run that fails once the record's room is had leaves nothing reserved past the log's end" {
	require_root
	scratch_mount tmpfs size=1m m
	# A log that ends on a block's end: every record needs a new block.
	printf '#%4094s\n' '' >m/log
	cp m/log before
	blocks=$(stat -c %b m/log)
	printf 'old' >m/old
	# The backup's name is too long for the directory: the run fails
	# after the room, before the record.
	run --separate-stderr "$INSTALL" -L m/log -S -b -B ".$(printf 'b%.0s' $(seq 300))" abc m/old
	[ "$status" -eq 71 ] && [[ $stderr == *": File name too long" ]] || { echo "$status $stderr"; return 1; }
	cmp m/log before && [ "$(cat m/old)" = old ] || return 1
	[ "$(stat -c %b m/log)" -eq "$blocks" ] || { echo "$(stat -c %b m/log) blocks, $blocks before"; return 1; }
}

@test "an ending signal once the record's room is had comes after the record: nothing is left reserved" {
	require_root
	require_strace
	scratch_mount tmpfs size=1m m
	printf '#%4094s\n' '' >m/log
	printf 'old' >m/old
	# The return of the rename over the old target is held up; SIGTERM
	# comes meanwhile.
	traced -f -qq -o slow.trace -e trace=rename,renameat,renameat2 \
		-e inject=rename,renameat,renameat2:delay_exit=1000000:when=1 "$INSTALL" -L m/log -S abc m/old 2>/dev/null &
	local tracer=$! pid
	wait_for 10 grep -qs DELAYED slow.trace || { kill "$tracer"; return 1; }
	pid=$(awk 'NR == 1 { print $1 }' slow.trace)
	kill -TERM "$pid"
	wait "$tracer" || true
	# The record is whole, or there is none; no block past the end.
	[ -z "$(tail -c 1 m/log)" ] || return 1
	local size blocks
	size=$(stat -c %s m/log) blocks=$(stat -c %b m/log)
	[ $((blocks * 512)) -le $(((size + 4095) / 4096 * 4096)) ] || { echo "$size bytes in $blocks blocks"; return 1; }
	grep -q "/m/old type=file " m/log && [ "$(cat m/old)" = abc ] || { echo "installed unlogged"; return 1; }
}
