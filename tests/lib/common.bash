# Shared by every black-box test: a temporary directory per test, removed
# afterwards; running as nobody, under strace, with sanitizer options; and a
# few checks. Load with: load ../lib/common

# The build under test. ctest names its programs and helpers in the
# environment; run as `bats FILE` after a build, a test takes those of
# build/ beside the tests, or of the build directory that BUILD_DIR names.
if [ -z "${TEST_BUILD_DIR:-}" ]; then
	_build=${BUILD_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build}
	# Relative to where bats was started: the tests change directory.
	[[ $_build == /* ]] || _build=$PWD/$_build
	TEST_BUILD_DIR=$_build/tests
	: "${INSTALL:=$_build/bin/install}" "${DAEMON:=$_build/bin/daemon}" "${ERASEBLK:=$_build/bin/eraseblk}"
	: "${DAEMON_PROBE:=$_build/bin/daemon_probe}" "${REAPER:=$_build/bin/reaper}" "${CONFINE:=$_build/bin/confine}"
	: "${FAULTPROBE:=$_build/bin/faultprobe}"
	: "${FAULTLIB:=$_build/tests/faultinject/libfaultinject.so}"
	: "${FLASHSIM:=$_build/tests/faultinject/libflashsim.so}"
	# Built only where libfuse3 is found; its tests skip without it.
	[ -n "${ERASEDEV:-}" ] || [ ! -x "$_build/bin/erasedev" ] || ERASEDEV=$_build/bin/erasedev
	export TEST_BUILD_DIR INSTALL DAEMON ERASEBLK DAEMON_PROBE REAPER CONFINE FAULTPROBE FAULTLIB FLASHSIM
	[ -z "${ERASEDEV:-}" ] || export ERASEDEV
	unset _build
fi

# Ends the test file at once, with one line naming what is missing, unless
# each variable named holds the path of an existing file.
require_paths() {
	local name
	for name in "$@"; do
		if [ -z "${!name:-}" ] || [ ! -e "${!name}" ]; then
			echo "$name: ${!name:-(not set)}: no such file; build first (cmake --build --preset default) or name the build directory in BUILD_DIR" >&2
			exit 1
		fi
	done
}
require_paths TEST_BUILD_DIR INSTALL DAEMON ERASEBLK

common_setup() {
	TMP=$(mktemp -d "${BATS_TMPDIR:-/tmp}/t.XXXXXX")
	cd "$TMP" || return 1
}

# A word unique on this machine for as long as the test's directory exists
# (the device and inode numbers of that directory): the name of what a test
# makes outside its directory (a user, a file under / or /dev) ends in it,
# so that runs side by side never meet. Lower-case letters and digits only,
# as a user name allows. Not $$: inside a PID namespace of its own every
# run has the same ids.
run_word() {
	stat -c %dn%i "$TMP"
}

common_teardown() {
	cd /
	# Lazily: a process of the test may still hold a file there open.
	local m
	if [ -f "$TMP/.mounts" ]; then
		while read -r m; do umount -l "$m" 2>/dev/null || true; done <"$TMP/.mounts"
	fi
	# Clear attributes that would keep files from being removed.
	if command -v chattr >/dev/null; then
		find "$TMP" -xdev \( -type f -o -type d \) -exec chattr -i -a {} + 2>/dev/null || true
	fi
	rm -rf "$TMP"
}

# Mounts a small file system of type $1 (options $2, may be empty) on the new
# directory $3 inside the test's directory, unmounted again in teardown;
# skips the test where it cannot be mounted.
scratch_mount() {
	mkdir "$3"
	mount -t "$1" ${2:+-o "$2"} "test-$(run_word)" "$3" 2>/dev/null || skip "cannot mount a $1"
	realpath "$3" >>"$TMP/.mounts"
}

# Sets the file attributes $1 (as chattr takes them: +i, +a, +d ...) on the
# file $2, or skips the test with the cause: chattr missing, root needed for
# the immutable and append-only attributes, or a file system without them.
set_attributes() {
	command -v chattr >/dev/null && command -v lsattr >/dev/null || skip "needs chattr and lsattr (e2fsprogs)"
	local out
	out=$(chattr "$1" "$2" 2>&1) && return 0
	case $out in
	*"not supported"* | *"Inappropriate ioctl"*)
		skip "no file attributes on $(stat -f -c %T "$2") (chattr $1: not supported)" ;;
	esac
	if [[ $1 == *[ia]* ]] && ! is_root; then
		skip "setting the immutable or append-only attribute needs root"
	fi
	skip "chattr $1 $2 failed: ${out#chattr: }"
}

# Whether the test runs as the machine's root. The root of the user
# namespace in which an ordinary user's daemon tests run (tests/confine,
# TEST_USER_NAMESPACE) is not: it maps no id but the user's own, so it may
# mount, but cannot switch to another user, chown a file to one or make a
# device node.
is_root() {
	[ "$(id -u)" -eq 0 ] || return 1
	local inside outside count
	read -r inside outside count </proc/self/uid_map || return 1
	((count > 1))
}

# Skips the test unless it runs as the machine's root (is_root).
require_root() {
	is_root || skip "needs root"
}

# Holds the machine-wide lock named $1 until the test's process ends, waiting
# for it if another test holds it, in this run or in another run beside it.
# As root only, who alone can write its file in /run (and, for the one lock
# there is, do what it keeps apart): "device_mounts", taken by the tests that
# mount a loop device's file system and by the worked examples, which make
# every mount read-only around them (an example's own directory was seen
# read-only now and then beside such a mount). A test that asks again keeps
# the lock it holds: a second open of the file would wait for the first.
hold_machine_lock() {
	is_root || return 0
	local held=" ${MACHINE_LOCKS_HELD:-} " fd file=/run/basesys-tests.$1.lock
	[[ $held != *" $1 "* ]] || return 0
	exec {fd}>>"$file" && flock -w 300 "$fd" || skip "cannot take the lock $file"
	MACHINE_LOCKS_HELD+=" $1"
}

# Skips the test unless it may mount (a tmpfs, a bind mount, a private /dev
# in a mount namespace of its own): as root, or as the root of an ordinary
# user's namespace (tests/confine).
require_mounts() {
	[ "$(id -u)" -eq 0 ] ||
		skip "needs root, or the user namespace that tests/confine makes (run under ctest)"
}

# Waits, polling, until the command succeeds; fails after about $1 seconds.
wait_for() {
	local limit=$1
	shift
	local i
	for ((i = 0; i < limit * 20; i++)); do
		"$@" && return 0
		sleep 0.05
	done
	return 1
}

# Runs the check $1 once for each row of standard input, with the row's
# fields (split at '|') as its arguments; blank rows are passed over. Each
# row is named on the test's output before its check, which bats shows when
# the test fails, and so is the command that failed it, with the status and
# output of the row's last `run`. The check runs in a subshell with errexit,
# so that its first failing command fails the row and the test: call
# each_row as a command of its own, not inside a condition or a || list.
# Inside the check, as in a test, a "!" or a command before && does not fail
# it: use refute, or end the check with the && list.
each_row() {
	local check=$1 line
	local -a fields
	while IFS= read -r line; do
		[ -n "$line" ] || continue
		IFS='|' read -r -a fields <<<"$line"
		echo "row: $line"
		(
			set -eE
			# At the row's own level: a command substitution inherits the
			# trap, and what it prints would be taken as its value.
			trap '[ "$BASH_SUBSHELL" -ne '"$BASH_SUBSHELL"' ] || row_failed "$BASH_COMMAND"' ERR
			# What a run of the test before the table left is not the row's.
			unset status output stderr
			"$check" "${fields[@]}"
		)
	done
}

# What each_row shows of the row that failed at the command $1.
row_failed() {
	echo "failed: $1"
	[ -z "${status+set}" ] || echo "status $status; output: ${output-}${stderr+; stderr: $stderr}"
}

# Succeeds when the command fails (a bare "!" would not fail a test).
refute() {
	! "$@"
}

# The inode number of a file.
inode() {
	stat -c %i "$1"
}

# Whether $1 and $2 are the same file. An inode number alone proves nothing
# after a rewrite, since the file system may hand the freed one out again:
# keep a second link to the old file to compare with.
same_inode() {
	[ "$(stat -c %d:%i "$1")" = "$(stat -c %d:%i "$2")" ]
}

# Runs a command as the user nobody (group nogroup), with no supplementary
# groups. The command itself is started with the caller's privileges, so it
# may lie where nobody cannot reach; whatever it starts in turn may not:
# copy such a program into the test's directory first.
as_nobody() {
	setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
}

# The value of ASAN_OPTIONS with the options $1 added, for a program built
# with the sanitizers (others ignore it). Used as a prefix:
#   ASAN_OPTIONS=$(asan_options detect_leaks=0) run COMMAND ...
asan_options() {
	echo "${ASAN_OPTIONS:+$ASAN_OPTIONS:}$1"
}

# Skips the test unless strace is there and may trace here.
require_strace() {
	command -v strace >/dev/null || skip "needs strace"
	strace -o /dev/null true 2>/dev/null || skip "strace cannot trace here"
}

# Runs strace with the arguments given. The leak checker of a sanitizer build
# cannot work under ptrace, so it is turned off there.
traced() {
	ASAN_OPTIONS=$(asan_options detect_leaks=0) strace "$@"
}
