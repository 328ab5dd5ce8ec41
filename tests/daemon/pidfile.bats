#!/usr/bin/env bats
# The pidfile: its contents, the refusal of a second instance, the failures
# to open it, and its removal wherever the working directory went.

load daemon_helpers
load ../lib/second_user

setup() { daemon_setup; }
teardown() {
	[ -n "${DECOY:-}" ] && rm -f "$DECOY"
	second_user_remove
	daemon_teardown
}

@test "the pidfile: mode 0600, the command's id and a newline, removed at the end" {
	run start_daemon -p pf "$PROBE" run "$TMP/pid"
	[ "$status" -eq 0 ]
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	[ "$sup" != "$pid" ]
	[ "$(stat -c %a pf)" = 600 ]
	[ "$(od -An -c pf | tr -d ' ')" = "$(printf '%s\\n' "$pid" | od -An -c | tr -d ' ')" ]
	kill "$pid"
	wait_for 5 gone "$sup"
	[ ! -e pf ]
}

@test "a held pidfile: status 3 with the holder's id, nothing else happens" {
	run start_daemon -p pf "$PROBE" run "$TMP/pid"
	[ "$status" -eq 0 ]
	pid=$(command_pid "$TMP/pid")
	supervisor_of "$pid" >/dev/null
	before=$(stat -c '%i %s %Y' pf)

	run start_daemon -p pf "$PROBE" run "$TMP/second"
	[ "$status" -eq 3 ]
	[ "$(cat "$TMP/err")" = "daemon: process already running, pid: $pid" ]
	[ ! -s "$TMP/out" ]
	[ "$(stat -c '%i %s %Y' pf)" = "$before" ]
	[ "$(cat pf)" = "$pid" ]
	# It ended before detaching: its command never runs.
	[ ! -e "$TMP/second" ]
}

@test "closed standard descriptors: the pidfile keeps its hold and holds the id alone" {
	# All three closed and -f: detaching puts the null device on 0, 1 and 2,
	# which must not be where the pidfile is.
	(
		close_extra_fds
		exec "$DAEMON" -f -p pf "$PROBE" run "$TMP/pid" <&- >&- 2>&-
	)
	pid=$(command_pid "$TMP/pid")
	supervisor_of "$pid" >/dev/null
	[ "$(cat pf)" = "$pid" ]
	local st=0
	(
		close_extra_fds
		exec "$DAEMON" -f -p pf "$PROBE" run "$TMP/second" <&- >&- 2>&-
	) || st=$?
	[ "$st" -eq 3 ]

	# Standard error closed: the message of a failed launch goes nowhere, and
	# not into the pidfile, whose contents a second link keeps.
	: >pf2
	ln pf2 pf2.link
	(
		close_extra_fds
		exec "$DAEMON" -p pf2 -u no-such-user-x7 "$PROBE" run "$TMP/ran" 2>&-
	) </dev/null >"$TMP/out"
	wait_for 5 test ! -e pf2
	[ -s pf2.link ]
	[ "$(wc -l <pf2.link)" -eq 1 ] || { od -c pf2.link; return 1; }
	[ -z "$(tr -d '0-9\n' <pf2.link)" ] || { od -c pf2.link; return 1; }
	[ ! -e "$TMP/ran" ]
}

@test "20 simultaneous starts on one pidfile: exactly one runs its command" {
	local i pids=()
	for i in $(seq 1 20); do
		(
			close_extra_fds
			exec "$DAEMON" -p pf "$PROBE" run "$TMP/ran.$i"
		) </dev/null >/dev/null 2>"$TMP/err.$i" &
		pids+=($!)
	done
	local zero=0 three=0 winner=
	for i in $(seq 1 20); do
		local st=0
		wait "${pids[$((i - 1))]}" || st=$?
		case $st in
		0) zero=$((zero + 1)) winner=$i ;;
		3) three=$((three + 1)) ;;
		*) echo "start $i: status $st: $(cat "$TMP/err.$i")"; return 1 ;;
		esac
	done
	[ "$zero" -eq 1 ]
	[ "$three" -eq 19 ]
	pid=$(command_pid "$TMP/ran.$winner")
	supervisor_of "$pid" >/dev/null
	[ "$(ls "$TMP" | grep -c '^ran\.[0-9]*$')" -eq 1 ]
	[ "$(cat pf)" = "$pid" ]
	for i in $(seq 1 20); do
		[ "$i" = "$winner" ] && continue
		[ "$(cat "$TMP/err.$i")" = "daemon: process already running, pid: $pid" ] ||
			{ echo "start $i: $(cat "$TMP/err.$i")"; return 1; }
	done
}

@test "a pidfile that cannot be opened: status 2 with the path and the reason; no link is followed and only a regular file is taken" {
	mkdir adir
	echo victim >victim
	ln -s "$TMP/victim" link
	ln -s "$TMP/absent" dangling
	mkfifo fifo
	# path | error text
	local rows=(
		"nodir/pf|No such file or directory"
		"$TMP/nodir/deeper/pf|No such file or directory"
		"adir|Is a directory"
		"adir/|Is a directory"
		"|No such file or directory"
		"link|Too many levels of symbolic links"
		"dangling|Too many levels of symbolic links"
		"fifo|Inappropriate file type or format"
	)
	local row path text
	for row in "${rows[@]}"; do
		IFS='|' read -r path text <<<"$row"
		run start_daemon -p "$path" "$PROBE" run "$TMP/pid"
		[ "$status" -eq 2 ] || { echo "'$path': status $status"; return 1; }
		[ "$(cat "$TMP/err")" = "daemon: pidfile \`\`$path'': $text" ] ||
			{ echo "'$path': $(cat "$TMP/err")"; return 1; }
		[ ! -e "$TMP/pid" ]
	done
	[ ! -e nodir ]
	[ "$(cat victim)" = victim ] && [ ! -e absent ]
}

@test "-c with a relative pidfile: the file removed is the one that was opened" {
	# A file of the same name under / must survive: the removal happens
	# after -c moved the working directory there.
	name=pf.daemon-test.$(run_word)
	# Made anew (noclobber), so that teardown removes only a file of its own.
	if [ -w / ] && (set -C && echo stranger >"/$name") 2>/dev/null; then
		DECOY=/$name
	fi
	run start_daemon -c -p "$name" "$PROBE" run "$TMP/pid"
	[ "$status" -eq 0 ]
	pid=$(command_pid "$TMP/pid")
	sup=$(supervisor_of "$pid")
	[ "$(readlink "/proc/$sup/cwd")" = / ]
	[ "$(cat "$name")" = "$pid" ]
	kill "$sup"
	wait_for 5 gone "$sup"
	[ ! -e "$TMP/$name" ]
	if [ -n "${DECOY:-}" ]; then
		[ "$(cat "$DECOY")" = stranger ]
	fi
}

@test "a pidfile left readable by another tool becomes 0600 once held" {
	echo 1 >pf
	chmod 644 pf
	run start_daemon -p pf "$PROBE" run "$TMP/pid"
	pid=$(command_pid "$TMP/pid")
	supervisor_of "$pid" >/dev/null
	[ "$(stat -c %a pf)" = 600 ]
}

@test "links that another user plants in a directory of theirs make root touch no other file" {
	second_user_create
	chmod 755 "$TMP"
	mkdir run
	chown "$OTHER_UID" run
	echo secret >victim
	chmod 640 victim
	local before
	before=$(stat -c '%i %a %u %g %s %Y' victim)
	as_other ln -s "$TMP/victim" run/pf
	as_other ln -s "$TMP/victim" run/sup.pid
	as_other ln -s "$TMP/victim" run/log
	as_other ln -s "$TMP/created" run/new.pid
	# options | what daemon says
	local rows=(
		"-p run/pf|pidfile \`\`run/pf'': Too many levels of symbolic links"
		"-P run/sup.pid|pidfile \`\`run/sup.pid'': Too many levels of symbolic links"
		"-o run/log|run/log: Too many levels of symbolic links"
		"-p run/new.pid|pidfile \`\`run/new.pid'': Too many levels of symbolic links"
	)
	local row opts message
	for row in "${rows[@]}"; do
		IFS='|' read -r opts message <<<"$row"
		run start_daemon $opts "$PROBE" run "$TMP/pid"
		[ "$status" -eq 2 ] || { echo "'$opts': status $status"; return 1; }
		[ "$(cat "$TMP/err")" = "daemon: $message" ] || { echo "'$opts': $(cat "$TMP/err")"; return 1; }
	done
	[ "$(cat victim)" = secret ]
	[ "$(stat -c '%i %a %u %g %s %Y' victim)" = "$before" ]
	[ ! -e created ] && [ ! -e "$TMP/pid" ]
}

@test "a pidfile swapped for a link between its open and its lock: the link is refused, its target untouched" {
	require_strace
	second_user_create
	chmod 755 "$TMP"
	mkdir run
	chown "$OTHER_UID" run
	echo secret >victim
	local before
	before=$(stat -c '%i %a %u %s %Y' victim)
	# The lock waits a second: time for the directory's owner to move the
	# new file away and put a link in its place.
	(
		close_extra_fds
		ASAN_OPTIONS=$(asan_options detect_leaks=0) exec strace -q -o /dev/null -e trace=flock -e inject=flock:delay_enter=1000000 \
			"$DAEMON" -p run/pf "$PROBE" run "$TMP/pid"
	) </dev/null >"$TMP/out" 2>"$TMP/err" &
	local started=$!
	wait_for 5 test -e run/pf
	as_other mv run/pf run/pf.moved
	as_other ln -s "$TMP/victim" run/pf
	local st=0
	wait "$started" || st=$?
	[ "$st" -eq 2 ] || { echo "status $st: $(cat "$TMP/err")"; return 1; }
	[ "$(cat "$TMP/err")" = "daemon: pidfile \`\`run/pf'': Too many levels of symbolic links" ]
	[ "$(cat victim)" = secret ]
	[ "$(stat -c '%i %a %u %s %Y' victim)" = "$before" ]
	[ ! -e "$TMP/pid" ]
}

@test "-p, -P and -o naming different files that exist already, in one directory: accepted" {
	# An old log and stale pidfiles, as a restart finds them.
	local rows=("-p pf -o log" "-p pf -P sup" "-P sup -o log") opts i=0
	for opts in "${rows[@]}"; do
		i=$((i + 1))
		mkdir "d$i" && cd "d$i"
		echo old >log
		echo 999999999 >pf
		echo 999999999 >sup
		run start_daemon $opts "$PROBE" run "$TMP/d$i/cmd"
		[ "$status" -eq 0 ] || { echo "'$opts': status $status: $(cat "$TMP/err")"; return 1; }
		local pid sup
		pid=$(command_pid cmd)
		sup=$(supervisor_of "$pid")
		kill -TERM "$sup"
		wait_for 5 gone "$sup"
		cd "$TMP"
	done
}

@test "a start that runs out of descriptors leaves no pidfile, refused before detaching or failing after it" {
	# From the fewest descriptors up, the run fails at each open in turn:
	# the pidfiles (status 2), then the supervisor's own set-up (status 0
	# for the caller); at the end the command runs.
	local n refused=0 ran=0
	for n in 4 5 6 7 8 9 10 11 12; do
		rm -f pf spf log "$TMP/pid"
		(
			close_extra_fds
			ulimit -n "$n"
			exec "$DAEMON" -p pf -P spf -o log "$PROBE" stamp "$TMP/pid"
		) </dev/null >"$TMP/out" 2>"$TMP/err" && status=0 || status=$?
		case $status in
		2) refused=$((refused + 1)) ;;
		0) wait_for 5 test -s "$TMP/pid" && ran=$((ran + 1)) ;;
		*) echo "limit $n: status $status: $(cat "$TMP/err")"; return 1 ;;
		esac
		wait_for 5 test ! -e pf -a ! -e spf || { echo "limit $n, status $status: $(ls)"; return 1; }
	done
	((refused > 0 && ran > 0)) || { echo "refused $refused, ran $ran"; return 1; }
}
