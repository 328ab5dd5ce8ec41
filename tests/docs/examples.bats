#!/usr/bin/env bats
# The worked examples of README.md and the manual pages, taken from their
# text (the pages as mandoc renders them) and run as a reader would paste
# them: each in an empty directory of its own, as an ordinary user unless
# the page says "as root", in a private mount and PID namespace where only
# that directory (and /proc) can be written when run as root, with the
# programs of this build first in PATH. What each prints, standard error
# included, must be what its "#>" lines say, and it must end with status 0.

bats_require_minimum_version 1.5.0

load ../lib/common

SOURCE=$BATS_TEST_DIRNAME/../..
# How long a worked example may take: one that waits without a limit fails
# after this many seconds instead of hanging the test.
EXAMPLE_SECONDS=30

setup() {
	common_setup
	hold_machine_lock device_mounts
	# The programs under their own names, where the user nobody reaches them.
	chmod 755 "$TMP"
	mkdir bin
	cp "$INSTALL" bin/install
	cp "$DAEMON" bin/daemon
	cp "$ERASEBLK" bin/eraseblk
}

teardown() {
	# Loop devices that an example left attached over its files.
	local dev file
	if command -v losetup >/dev/null; then
		while read -r dev file; do
			[[ $file == "$TMP"/* ]] && losetup -d "$dev" 2>/dev/null
		done < <(losetup -n -l -O NAME,BACK-FILE 2>/dev/null)
	fi
	common_teardown
}

# Extracts the worked examples of the text file $1 into the directory $2;
# fails, naming the line, where a paragraph announces one and none follows.
extract() {
	mkdir -p "$2"
	local out
	out=$(awk -v dir="$2" -f "$BATS_TEST_DIRNAME/worked_examples.awk" "$1")
	[ -z "$out" ] || { printf '%s: %s\n' "$3" "$out"; return 1; }
}

# Whether the lines of file $2 are those that file $1 shows, in order and as
# many; "..." in a line of $1 stands for any text. Otherwise prints the first
# difference.
gives() {
	awk '
		function pattern(s,    out, i, parts, n) {
			n = split(s, parts, /\.\.\./)
			out = ""
			for (i = 1; i <= n; i++) {
				gsub(/[][\\^$.|?*+(){}]/, "\\\\&", parts[i])
				out = out (i > 1 ? ".*" : "") parts[i]
			}
			return "^" out "$"
		}
		NR == FNR { want[++w] = $0; next }
		{ sub(/[ \t]+$/, ""); got[++g] = $0 }
		END {
			for (i = 1; i <= w || i <= g; i++) {
				sub(/[ \t]+$/, "", want[i])
				if (i > w) {
					printf "  output line %d is more than the page shows: %s\n", i, got[i]
					exit 1
				}
				if (i > g) {
					printf "  output line %d is missing: %s\n", i, want[i]
					exit 1
				}
				if (got[i] !~ pattern(want[i])) {
					printf "  output line %d differs:\n    got:  %s\n    want: %s\n", i, got[i], want[i]
					exit 1
				}
			}
		}' "$1" "$2"
}

# Run as root in the example's namespace, with the example's directory and a
# command: makes every mount but the namespace's /proc read-only (/dev and
# /dev/shm too: device nodes still open for writing), then the directory a
# writable mount of its own, checks that it can be written, and runs the
# command there. The directory's mount is made last, so that no remount by
# a mount point's name can reach it.
CONFINE='
	set -e
	dir=$1
	shift
	while read -r _ _ _ _ point _; do
		point=$(printf "%b" "$point")
		case $point in
		/proc | /proc/*) ;;
		*) mount -o remount,bind,ro "$point" 2>/dev/null || true ;;
		esac
	done </proc/self/mountinfo
	mount --bind "$dir" "$dir"
	mount -o remount,bind,rw "$dir"
	cd "$dir"
	if ! : >.confined 2>/dev/null; then
		echo "confine: the example'"'"'s directory $dir cannot be written; its mounts:"
		grep -F " $dir " /proc/self/mountinfo
		exit 125
	fi
	rm .confined
	exec "$@"'

# Runs the example $2 (the files N.sh, N.want, N.meta) of the document named
# $1 in the directory $3; on failure, prints which example failed and why.
run_example() {
	local doc=$1 base=$2 dir=$3 line who files name first
	read -r line who files <"$base.meta"
	first=$(head -n 1 "$base.sh")
	local where="$doc: worked example ${base##*/} (line $line$LINES_OF, first command: $first)"
	if [ ! -s "$base.want" ]; then
		echo "$where says nothing of what it gives (no \"#>\" line)"
		return 1
	fi
	mkdir "$dir"
	for name in $files; do
		printf '%s: a file of your own\n' "$name" >"$dir/$name"
	done
	local as=()
	if [ "$who" = user ] && [ "$(id -u)" -eq 0 ]; then
		chown -R 65534:65534 "$dir"
		as=(setpriv --reuid=65534 --regid=65534 --clear-groups)
	fi
	# As root, every file system but the example's directory and /proc is
	# read-only in the namespace, so that a write anywhere else fails the
	# example.
	local ns=(unshare --mount --pid --fork --kill-child --mount-proc bash -c "$CONFINE" confine "$dir")
	[ "$(id -u)" -eq 0 ] || ns=(unshare --map-current-user --mount --pid --fork --kill-child --mount-proc)
	local rc=0
	(cd "$dir" && env -i PATH="$TMP/bin:/usr/sbin:/usr/bin:/sbin:/bin" HOME="$dir" LC_ALL=C TZ=UTC \
		${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${UBSAN_OPTIONS:+UBSAN_OPTIONS="$UBSAN_OPTIONS"} \
		timeout -s KILL "$EXAMPLE_SECONDS" "${ns[@]}" "${as[@]}" bash -e -o pipefail "$base.sh") \
		>"$base.got" 2>&1 </dev/null || rc=$?
	local difference
	if [ "$rc" -ne 0 ] || ! difference=$(gives "$base.want" "$base.got"); then
		echo "$where failed:"
		if [ "$rc" -eq 137 ]; then
			echo "  it did not end within $EXAMPLE_SECONDS seconds (a wait without a limit?)"
		elif [ "$rc" -ne 0 ]; then
			echo "  it ended with status $rc"
		fi
		[ -z "${difference:-}" ] || echo "$difference"
		echo "  it printed:"
		sed 's/^/    /' "$base.got"
		echo "  the page says it gives:"
		sed 's/^/    /' "$base.want"
		return 1
	fi
}

# Why the example $1 (its N.sh) cannot run here, or nothing: root where the
# page says so, and what the tools it calls need of the machine.
missing_for() {
	local who
	read -r _ who _ <"$1.meta"
	if [ "$who" = root ] && [ "$(id -u)" -ne 0 ]; then
		echo "needs root"
	elif grep -qw bsdtar "$1.sh" && ! command -v bsdtar >/dev/null; then
		echo "needs bsdtar (libarchive-tools)"
	elif grep -qw losetup "$1.sh" && ! losetup -f >/dev/null 2>&1; then
		echo "needs a free loop device"
	fi
}

# Runs every worked example of the text file $2, which is the document named
# $1, but those that cannot run here: it adds their reasons to NOT_RUN.
# Fails, after trying all, when one fails or when the document has none.
NOT_RUN=()
run_examples() {
	local doc=$1 text=$2 dir=$TMP/examples/${1//\//_} base failed=0 ran=0 skipped=0 why
	extract "$text" "$dir" "$doc" || return 1
	for base in "$dir"/*.sh; do
		[ -e "$base" ] || break
		base=${base%.sh}
		why=$(missing_for "$base")
		if [ -n "$why" ]; then
			NOT_RUN+=("$doc ${base##*/}: $why")
			skipped=$((skipped + 1))
			continue
		fi
		run_example "$doc" "$base" "$dir/run.${base##*/}" || failed=1
		ran=$((ran + 1))
	done
	if [ $((ran + skipped)) -eq 0 ]; then
		echo "$doc: no worked example found"
		return 1
	fi
	[ "$failed" -eq 0 ]
}

# Skips the test when examples were left out, naming each and why; the
# others gave what they say.
skip_unless_all_ran() {
	[ "${#NOT_RUN[@]}" -eq 0 ] || skip "worked examples not run: $(printf '%s; ' "${NOT_RUN[@]}" | sed 's/; $//')"
}

require_namespaces() {
	if [ "$(id -u)" -eq 0 ]; then
		unshare --mount --pid --fork --mount-proc true 2>/dev/null ||
			skip "cannot make a private mount and PID namespace"
	else
		unshare --map-current-user --mount --pid --fork --mount-proc true 2>/dev/null ||
			skip "an ordinary user cannot make a private mount and PID namespace here (user namespaces)"
	fi
}

@test "README.md: every worked example gives what it says" {
	require_namespaces
	LINES_OF= run_examples README.md "$SOURCE/README.md"
	skip_unless_all_ran
}

@test "the manual pages: every worked example gives what it says" {
	require_namespaces
	command -v mandoc >/dev/null || skip "mandoc is not installed"
	local page failed=0
	for page in install.1 daemon.8 eraseblk.8; do
		mandoc -Tascii -O width=1000 "$SOURCE/man/$page" | sed 's/.\x08//g' >"$TMP/$page.txt"
		LINES_OF=" of the page as mandoc renders it" run_examples "man/$page" "$TMP/$page.txt" || failed=1
	done
	[ "$failed" -eq 0 ]
	skip_unless_all_ran
}

@test "as root, an example that writes outside its directory fails; one that stays inside passes" {
	require_root
	require_namespaces
	local probe=/dev/shm/${TMP##*/}.probe where i=0 rc
	for where in inside ../outside "$TMP/outside" "$probe" /var/tmp/"${TMP##*/}.probe"; do
		i=$((i + 1))
		printf 'Worked example, as root, in an empty directory:\n\n    touch %s\n    echo made\n    #> made\n' \
			"$where" >"$TMP/doc$i.md"
		rc=0
		run_examples "doc$i" "$TMP/doc$i.md" >"$TMP/out" || rc=$?
		[ ! -e "$probe" ] && [ ! -e "/var/tmp/${TMP##*/}.probe" ] && [ ! -e "$TMP/outside" ] ||
			{ rm -f "$probe" "/var/tmp/${TMP##*/}.probe"; echo "touch $where: made a file outside"; return 1; }
		if [ "$where" = inside ]; then
			[ "$rc" -eq 0 ] || { echo "touch $where:"; cat "$TMP/out"; return 1; }
		else
			[ "$rc" -ne 0 ] && grep -q "Read-only file system" "$TMP/out" ||
				{ echo "touch $where: status $rc"; cat "$TMP/out"; return 1; }
		fi
	done
}

@test "an example that does not end fails in bounded time, saying so" {
	require_namespaces
	printf 'Worked example, in an empty directory:\n\n    echo waiting\n    #> waiting\n    until [ -e never ]; do sleep 0.1; done\n' >"$TMP/doc.md"
	local rc=0 start=$SECONDS
	EXAMPLE_SECONDS=1 run_examples doc "$TMP/doc.md" >"$TMP/out" || rc=$?
	[ "$rc" -ne 0 ] && ((SECONDS - start < 10))
	grep -q "did not end within 1 seconds" "$TMP/out" || { cat "$TMP/out"; return 1; }
}
