# A real second, unprivileged account for the tests in which another user
# plants or swaps links in a directory it owns. Each test makes its own
# account, named after its directory (run_word), and removes it again.
# Load with: load ../lib/second_user

# Creates the account and sets OTHER (name), OTHER_UID and OTHER_GID; skips the
# test where that cannot be done.
second_user_create() {
	is_root || skip "needs root to create a second user"
	command -v useradd >/dev/null || skip "needs useradd to create a second user"
	OTHER=
	local name err
	name=bst$(run_word)
	# useradd refuses a name in use, so that an account that this test did
	# not make is never taken for its own, nor removed.
	err=$(useradd --no-create-home --no-user-group --gid nogroup \
		--home-dir /nonexistent --shell /usr/sbin/nologin "$name" 2>&1) ||
		skip "cannot create a second user $name: $err"
	OTHER=$name
	OTHER_UID=$(id -u "$OTHER")
	OTHER_GID=$(id -g "$OTHER")
}

# Removes the account made by second_user_create, if it made one, and kills
# what it left running, by process id.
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
