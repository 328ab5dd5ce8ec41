# Mounts the simulated erase device (erasedev) for one test, in the test's
# own directory. Load with: load ../erasedev/mount; call mount_erasedev from
# setup (after common_setup) and unmount_erasedev from teardown (before
# common_teardown). Afterwards $DEV is the device file and $DEVLOG the log of
# the requests the device received, one line each:
# "0x<command> <offset> <size> <result>".

# Skips the test unless a FUSE file system can be mounted here.
require_erasedev() {
	[ -n "${ERASEDEV:-}" ] || skip "erasedev not built: libfuse3 (libfuse3-dev) not found"
	[ -c /dev/fuse ] || skip "no /dev/fuse: FUSE is not available"
	is_root || skip "mounting the FUSE erase device needs root"
	command -v fusermount3 >/dev/null || skip "fusermount3 (fuse3) not installed"
}

# true while $1 is a mount point.
is_mounted() {
	awk -v m="$1" '$2 == m { found = 1 } END { exit !found }' /proc/self/mounts
}

# true once the device is served, or once the driver has ended.
erasedev_ready() {
	is_mounted "$MNT" || ! kill -0 "$ERASEDEV_PID" 2>/dev/null
}

# Mounts a device of $1 bytes (default 4 MiB) at $TMP/mnt.
mount_erasedev() {
	require_erasedev
	MNT=$TMP/mnt
	DEV=$MNT/dev
	DEVLOG=$TMP/requests
	mkdir "$MNT"
	: >"$DEVLOG"
	# auto_unmount: the mount goes away with the driver, whatever ends it.
	"$ERASEDEV" --log="$DEVLOG" --size="${1:-4194304}" "$MNT" -o auto_unmount \
		>"$TMP/erasedev.out" 2>&1 3>&- &
	ERASEDEV_PID=$!
	wait_for 10 erasedev_ready
	if ! is_mounted "$MNT"; then
		cat "$TMP/erasedev.out"
		echo "erasedev did not mount at $MNT"
		return 1
	fi
}

# Unmounts the device and collects the driver; kills it if it does not end.
unmount_erasedev() {
	[ -n "${ERASEDEV_PID:-}" ] || return 0
	if is_mounted "$MNT"; then
		fusermount3 -u "$MNT" 2>/dev/null || umount "$MNT" 2>/dev/null || true
	fi
	if ! wait_for 5 eval '! kill -0 "$ERASEDEV_PID" 2>/dev/null'; then
		kill -KILL "$ERASEDEV_PID" 2>/dev/null || true
	fi
	wait "$ERASEDEV_PID" 2>/dev/null || true
	if is_mounted "$MNT"; then
		umount -l "$MNT" 2>/dev/null || true
	fi
	ERASEDEV_PID=
}
