# A real second, unprivileged account for the tests in which another user
# plants or swaps links in a directory it owns. Each test file makes its own
# account, named after the test's process, and removes it again.
# Load with: load ../lib/second_user

# Creates the account and sets OTHER (name), OTHER_UID and OTHER_GID; skips the
# test where that cannot be done.
second_user_create() {
	[ "$(id -u)" -eq 0 ] || skip "needs root to create a second user"
	command -v useradd >/dev/null || skip "needs useradd to create a second user"
	OTHER=bst$$x${BATS_TEST_NUMBER:-0}
	useradd --no-create-home --no-user-group --gid nogroup \
		--home-dir /nonexistent --shell /usr/sbin/nologin "$OTHER" 2>/dev/null \
		|| skip "cannot create a second user"
	OTHER_UID=$(id -u "$OTHER")
	OTHER_GID=$(id -g "$OTHER")
}

# Removes the account made by second_user_create and kills what it left
# running, by process id.
second_user_remove() {
	[ -n "${OTHER:-}" ] || return 0
	local pid
	for pid in $(pgrep -u "$OTHER_UID" 2>/dev/null); do
		kill -KILL "$pid" 2>/dev/null || true
	done
	userdel "$OTHER" 2>/dev/null || true
	OTHER=
}

# Runs a command as the second user, with no supplementary groups.
as_other() {
	setpriv --reuid="$OTHER_UID" --regid="$OTHER_GID" --clear-groups "$@"
}
