# Shared by the black-box tests: a temporary directory per test, removed
# afterwards, and a few checks. Load with: load ../lib/common

common_setup() {
	TMP=$(mktemp -d "${BATS_TMPDIR:-/tmp}/t.XXXXXX")
	cd "$TMP" || return 1
}

common_teardown() {
	cd /
	# Clear attributes that would keep files from being removed.
	if command -v chattr >/dev/null; then
		find "$TMP" -xdev \( -type f -o -type d \) -exec chattr -i -a {} + 2>/dev/null || true
	fi
	rm -rf "$TMP"
}

# Skips the test unless it runs as root.
require_root() {
	[ "$(id -u)" -eq 0 ] || skip "needs root"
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
