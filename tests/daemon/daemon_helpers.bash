# Shared by the daemon tests: starting daemon cut off from the test's own
# descriptors, finding the processes it leaves behind, and killing them (by
# their ids) in teardown.
load ../lib/common
load ../lib/confine
require_paths DAEMON_PROBE REAPER

daemon_setup() {
	common_setup
	require_confinement
	PROBE=$DAEMON_PROBE
	# No process the test starts can be older than the test's own.
	TEST_STARTED=$(stat_field "$BASHPID" 22)
	confine_test
}

# Skips the test where an ordinary user's test file runs outside the
# namespaces of tests/confine because the kernel allows no user namespace:
# the daemon tests run confined for anyone who can be. A file that bats runs
# directly, outside confine, goes on unconfined.
require_confinement() {
	[ -n "${TEST_UNCONFINED:-}" ] && [ "$(id -u)" -ne 0 ] || return 0
	skip "the kernel allows this user no user namespace with a PID and mount namespace inside it ($TEST_UNCONFINED)"
}

# Every process a test leaves running is recorded here, one id a line: the
# helpers below run in command substitutions, whose variables do not come
# back.
record_supervisor() {
	echo "$1" >>"$TMP/.supervisors"
}

record_command() {
	echo "$1" >>"$TMP/.commands"
}

# Every process left in the test's cgroup is killed first (see confine.bash);
# the recorded ids and the strays below are what remains to be found where
# there is no such cgroup, each checked before it is signalled.
daemon_teardown() {
	release_test
	local p c sups=() cmds=()
	[ -f "$TMP/.supervisors" ] && mapfile -t sups <"$TMP/.supervisors"
	[ -f "$TMP/.commands" ] && mapfile -t cmds <"$TMP/.commands"
	# A stray process is killed, and so is the leader of its session: the
	# supervisor, or the command itself.
	for p in $(strays); do
		started_here "$p" || continue
		cmds+=("$p")
		sups+=("$(stat_field "$p" 6)")
	done
	# Only a recorded id that is still one of this test's daemons is taken
	# as a supervisor: a command whose supervisor died has pid 1 as its
	# parent, and pid 1's children are the machine's, not the test's.
	local -a own=()
	for p in "${sups[@]}"; do
		is_own_daemon "$p" && own+=("$p")
	done
	sups=("${own[@]}")
	# Stopped first, so that no supervisor starts a child while its children
	# are gathered.
	for p in "${sups[@]}"; do
		kill -STOP "$p" 2>/dev/null || true
	done
	if [ "${#sups[@]}" -gt 0 ]; then
		cmds+=($(children_of "${sups[@]}"))
	fi
	for p in "${sups[@]}"; do
		kill -KILL "$p" 2>/dev/null || true
	done
	for p in "${cmds[@]}"; do
		started_here "$p" || continue
		kill -KILL "$p" 2>/dev/null || true
	done
	common_teardown
}

# True when PID is a live process that this test can have started: not pid 1
# nor this shell nor its parent, started since the test began, and in the
# test's cgroup where it has one (none, once that cgroup is released).
started_here() {
	[[ $1 =~ ^[0-9]+$ ]] && (($1 > 1 && $1 != $$ && $1 != BASHPID && $1 != PPID)) || return 1
	alive "$1" || return 1
	local started
	started=$(stat_field "$1" 22) && ((started >= TEST_STARTED)) || return 1
	[ -z "${TEST_CGROUP:-}${TEST_CGROUP_RELEASED:-}" ] || in_test_cgroup "$1"
}

# True when PID is one that the test started (started_here), running the
# daemon program under test, and the leader of its own session.
is_own_daemon() {
	started_here "$1" || return 1
	[ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$(readlink -f "$DAEMON")" ] || return 1
	[ "$(stat_field "$1" 6)" = "$1" ]
}

# Processes of other sessions that work in $TMP or name it on their command
# line: whatever a failed test had no time to record.
strays() {
	local f pid own sid
	own=$(stat_field $$ 6)
	for f in $({
		find /proc/[0-9]*/cwd -maxdepth 0 -lname "$TMP"
		grep -laF "$TMP/" /proc/[0-9]*/cmdline
	} 2>/dev/null); do
		pid=${f#/proc/}
		pid=${pid%%/*}
		# One that ended meanwhile (the grep above among them) is none.
		sid=$(stat_field "$pid" 6) && [ "$sid" != "$own" ] && echo "$pid"
	done
	return 0
}

# Closes every descriptor of the current shell beyond the standard three.
close_extra_fds() {
	local fd
	for fd in /proc/$BASHPID/fd/*; do
		fd=${fd##*/}
		if ((fd > 2)); then
			eval "exec $fd>&-"
		fi
	done
}

# Runs daemon with the arguments given, standard input from /dev/null, output
# and errors into $TMP/out and $TMP/err, and no descriptor beyond those.
# Use as: run start_daemon ARGS ...
start_daemon() {
	(
		close_extra_fds
		exec "$DAEMON" "$@"
	) </dev/null >"$TMP/out" 2>"$TMP/err"
}

# Field N (1-based, as in proc(5)) of /proc/PID/stat.
stat_field() {
	local stat
	{ read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
	# The name in parentheses may hold blanks: count from behind it.
	local -a f
	read -r -a f <<<"${stat##*) }"
	echo "${f[$(($2 - 3))]}"
}

# The ids of the children of the processes given. The files are read by cat,
# which goes on past a process that ended meanwhile (awk would stop there).
children_of() {
	cat /proc/[0-9]*/stat 2>/dev/null | awk -v parents=" $* " '
		{
			s = $0
			sub(/.*\) /, "", s)
			split(s, f, " ")
			if (index(parents, " " f[2] " "))
				print $1
		}'
	return 0
}

# Waits for FILE to hold a process id, records it as a command, prints it.
command_pid() {
	wait_for 5 test -s "$1" || return 1
	local pid
	pid=$(cat "$1")
	record_command "$pid"
	echo "$pid"
}

# Records the parent of command PID as a supervisor and prints it, while it
# is one of the test's daemons: the parent of a command whose supervisor
# died is pid 1 (or whatever adopts orphans), which is no one to signal.
supervisor_of() {
	local sup
	sup=$(stat_field "$1" 4) && is_own_daemon "$sup" || return 1
	record_supervisor "$sup"
	echo "$sup"
}

# The session leader among the processes holding FILE open: the supervisor
# of a pidfile. Prints its id (and records it) once there is one.
holder_of() {
	local target link pid
	target=$(readlink -f "$1")
	for link in $(find /proc/[0-9]*/fd -lname "$target" 2>/dev/null); do
		pid=${link#/proc/}
		pid=${pid%%/*}
		if [ "$(stat_field "$pid" 6)" = "$pid" ]; then
			record_supervisor "$pid"
			echo "$pid"
			return 0
		fi
	done
	return 1
}

# The command line of PID with its separators as blanks, trailing ones cut.
cmdline_of() {
	local s
	s=$(tr '\0' ' ' <"/proc/$1/cmdline") || return 1
	echo "${s%"${s##*[! ]}"}"
}

# True while PID exists and is not a zombie.
alive() {
	[ -e "/proc/$1" ] && [ "$(stat_field "$1" 3)" != Z ]
}

gone() {
	! alive "$1"
}

# Conditions to poll for with wait_for (which expands its arguments once).

# FILE exists and holds something other than OLD.
holds_other() {
	[ -s "$1" ] && [ "$(cat "$1")" != "$2" ]
}

# FILE has at least N lines.
has_lines() {
	[ -e "$1" ] && [ "$(wc -l <"$1")" -ge "$2" ]
}

# PID has no child (an ended one not yet collected counts as one).
childless() {
	[ -z "$(children_of "$1")" ]
}

# The bytes that PID has read so far, by any call (rchar of proc(5)).
bytes_read() {
	awk '$1 == "rchar:" { print $2 }' "/proc/$1/io"
}

# PID has read more than N bytes so far.
read_past() {
	local n
	n=$(bytes_read "$1") && ((n > $2))
}

# The command line of PID reads STRING.
cmdline_is() {
	[ "$(cmdline_of "$1" 2>/dev/null)" = "$2" ]
}

# PID is in state S (proc(5) letters).
state_is() {
	[ "$(stat_field "$1" 3)" = "$2" ]
}

# A tracer is attached to PID.
tracer_attached() {
	[ "$(awk '$1 == "TracerPid:" { print $2 }' "/proc/$1/status")" != 0 ]
}

# The time now, as "seconds.nanoseconds".
now() {
	date +%s.%N
}

# Milliseconds from time $1 to time $2, both as now gives them.
ms_between() {
	awk -v a="$1" -v b="$2" 'BEGIN { printf "%d\n", (b - a) * 1000 }'
}
