# Bounds the processes of a test: as root, the test's process moves into a
# pids cgroup of its own, through cgroup2 where its pids controller reaches
# the caller's cgroup, or the v1 pids hierarchy otherwise. All that the test
# starts stays in that cgroup (a process cannot leave it by detaching), at
# most TEST_PIDS_MAX processes at a time, so that a command forking without
# end fails its test instead of the machine; teardown kills what is left in
# it, each a process the test provably started, and removes it.
# Load with: load ../lib/confine

TEST_PIDS_MAX=${TEST_PIDS_MAX:-256}

# The directory of the pids cgroup that this shell is in, through cgroup2
# when the controller is enabled below it, else through a v1 pids hierarchy.
# Fails where there is neither.
pids_cgroup_here() {
	local id parent dev root mnt opts rest fstype source super path v1=
	while read -r id parent dev root mnt opts rest; do
		rest=${rest#*- }
		read -r fstype source super <<<"$rest"
		case $fstype in
		cgroup2)
			path=$(sed -n 's/^0:://p' /proc/self/cgroup)
			path=$mnt${path#"${root%/}"}
			grep -qw pids "$path/cgroup.subtree_control" 2>/dev/null && { echo "$path"; return 0; }
			;;
		cgroup)
			[[ ,$super, == *,pids,* ]] || continue
			path=$(sed -n 's/^[0-9]*:pids://p' /proc/self/cgroup)
			v1=$mnt${path#"${root%/}"}
			;;
		esac
	done </proc/self/mountinfo
	[ -n "$v1" ] && [ -d "$v1" ] && echo "$v1"
}

# Moves the test's process into a new pids cgroup (as root), or skips the
# test where no pids controller exists. Run in setup, after common_setup.
# Anyone but root (the root of an ordinary user's namespace too) is bound
# only in a pids cgroup delegated to them (one they may write), and goes
# without the bound otherwise.
confine_test() {
	TEST_CGROUP= TEST_CGROUP_RELEASED=
	local here
	if ! is_root; then
		here=$(pids_cgroup_here) && [ -w "$here" ] && [ -w "$here/cgroup.procs" ] || return 0
	fi
	[ -n "${here:-}" ] || here=$(pids_cgroup_here) ||
		skip "no pids controller (cgroup2 with pids enabled, or a v1 pids hierarchy) to bound the test's processes"
	TEST_CGROUP=$(mktemp -d "$here/bats-test.XXXXXX") || skip "cannot make a pids cgroup under $here"
	echo "$TEST_PIDS_MAX" >"$TEST_CGROUP/pids.max" &&
		echo "$BASHPID" >"$TEST_CGROUP/cgroup.procs" ||
		skip "cannot move the test into a pids cgroup under $here"
}

# True when PID is a process of the test's cgroup.
in_test_cgroup() {
	[ -n "$TEST_CGROUP" ] && grep -qx "$1" "$TEST_CGROUP/cgroup.procs" 2>/dev/null
}

# Moves the test's process back, kills every process left in its cgroup and
# removes the cgroup. Run in teardown. Only builtins run before the move, as
# a full cgroup would refuse a new process. Afterwards TEST_CGROUP_RELEASED
# tells that the test had a cgroup: every process it started was in there
# and is gone, and any other process is not the test's to signal.
release_test() {
	[ -n "${TEST_CGROUP:-}" ] || return 0
	echo "$BASHPID" >"${TEST_CGROUP%/*}/cgroup.procs"
	local i pid left
	# Each round kills what is there; a full cgroup lets none start anew
	# once its members die, and the rounds are bounded all the same.
	for ((i = 0; i < 200; i++)); do
		left=
		while read -r pid; do
			((pid > 1 && pid != $$ && pid != BASHPID)) || continue
			kill -KILL "$pid" 2>/dev/null
			left=1
		done <"$TEST_CGROUP/cgroup.procs"
		[ -z "$left" ] && break
		sleep 0.02
	done
	rmdir "$TEST_CGROUP" || echo "# cannot remove $TEST_CGROUP" >&2
	TEST_CGROUP_RELEASED=$TEST_CGROUP
	TEST_CGROUP=
}
