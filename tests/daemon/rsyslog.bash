# A real system logger for the daemon tests: rsyslogd in a mount namespace
# of its own, where a private directory of the test stands over /dev, so
# that its /dev/log is the test's and the host's logger is never touched.
# Load with: load rsyslog (after daemon_helpers)

# Starts rsyslogd, rate limit off, writing the text of each message it
# receives, one a line, to $TMP/syslog.out; sets RSYSLOG to its id. Skips
# where there is no rsyslogd, no root or no mount namespace.
rsyslog_start() {
	require_mounts
	command -v rsyslogd >/dev/null || skip "needs rsyslogd"
	command -v nsenter >/dev/null || skip "needs nsenter"
	unshare -m true 2>/dev/null || skip "cannot make a mount namespace"
	mkdir "$TMP/dev" "$TMP/rsyslog.d"
	: >"$TMP/dev/null"
	cat >"$TMP/rsyslog.conf" <<-END
		global(workDirectory="$TMP/rsyslog.d" maxMessageSize="8k")
		module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0" SysSock.Unlink="on")
		template(name="text" type="string" string="%syslogtag%%msg%\n")
		*.* action(type="omfile" file="$TMP/syslog.out" template="text")
	END
	# unshare and sh each execute the next: the id is rsyslogd's.
	(
		close_extra_fds
		exec unshare -m sh -c 'mount --bind /dev/null "$0/dev/null" && mount --rbind "$0/dev" /dev &&
			exec rsyslogd -n -f "$0/rsyslog.conf" -i "$0/rsyslog.pid"' "$TMP"
	) </dev/null >/dev/null 2>"$TMP/rsyslog.err" &
	RSYSLOG=$!
	wait_for 5 test -S "$TMP/dev/log" || { cat "$TMP/rsyslog.err"; return 1; }
}

# Stops the logger started by rsyslog_start, by its id.
rsyslog_stop() {
	[ -n "${RSYSLOG:-}" ] || return 0
	kill -TERM "$RSYSLOG" 2>/dev/null || true
	wait_for 5 gone "$RSYSLOG" || kill -KILL "$RSYSLOG" 2>/dev/null || true
	RSYSLOG=
}

# Runs daemon in the logger's mount namespace, as start_daemon does.
daemon_beside_rsyslog() {
	(
		close_extra_fds
		exec nsenter --mount="/proc/$RSYSLOG/ns/mnt" --wd="$PWD" "$DAEMON" "$@"
	) </dev/null >"$TMP/out" 2>"$TMP/err"
}
