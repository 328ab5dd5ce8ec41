#!/usr/bin/env bats
# cmake --install: programs in bin and sbin, pages in their sections and the
# completion files where bash-completion looks, under CMAKE_INSTALL_PREFIX and
# DESTDIR; PROGRAM_PREFIX renames all of them.

load ../lib/common
load packaging

setup() {
	common_setup
}

teardown() {
	common_teardown
}

@test "cmake --install puts everything under DESTDIR and the prefix" {
	DESTDIR=$TMP/dest run cmake --install "$BUILD" --prefix /opt/basesys
	[ "$status" -eq 0 ]
	# Named as the build under test was configured (PROGRAM_PREFIX).
	check_tree "$TMP/dest" /opt/basesys "$PREFIX" ""
	for f in "bin/${PREFIX}install" "sbin/${PREFIX}daemon" "sbin/${PREFIX}eraseblk"; do
		[ "$(stat -c %a "$TMP/dest/opt/basesys/$f")" = 755 ]
	done
	[ -n "$PREFIX" ] || cmp "$SOURCE/man/install.1" "$TMP/dest/opt/basesys/share/man/man1/install.1"
	check_programs "$TMP/dest/opt/basesys" "$PREFIX"
}

@test "PROGRAM_PREFIX names the installed programs, pages and completions" {
	local gen=()
	command -v ninja >/dev/null && gen=(-G Ninja)
	cmake -S "$SOURCE" -B "$TMP/build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
		-DBUILD_TESTING=OFF -DPROGRAM_PREFIX=x -DBASH_COMPLETION_DIR="$COMPLETION_DIR" >"$TMP/log" 2>&1 || { cat "$TMP/log"; return 1; }
	cmake --build "$TMP/build" --target install_prog daemon_prog eraseblk >"$TMP/log" 2>&1 ||
		{ cat "$TMP/log"; return 1; }

	DESTDIR=$TMP/dest run cmake --install "$TMP/build" --prefix /usr
	[ "$status" -eq 0 ]
	check_tree "$TMP/dest" /usr x ""
	check_programs "$TMP/dest/usr" x

	# The pages name the program as installed, in the title, the NAME line
	# and the examples, and still pass the lint.
	local man=$TMP/dest/usr/share/man page
	grep -qx '\.Dt XINSTALL 1' "$man/man1/xinstall.1"
	grep -qx '\.Nm xinstall' "$man/man1/xinstall.1"
	grep -qx '\.Dt XDAEMON 8' "$man/man8/xdaemon.8"
	grep -qx '\.Nm xeraseblk' "$man/man8/xeraseblk.8"
	grep -q '^xinstall -s ' "$man/man1/xinstall.1"
	if grep '^[[:space:]]*\(install\|daemon\|eraseblk\) ' "$man"/man?/*; then
		return 1
	fi
	if command -v mandoc >/dev/null; then
		for page in "$man"/man?/*; do
			run mandoc -Tlint -W style "$page"
			output=$(printf '%s' "$output" | grep -v -e 'referenced manual not found' -e 'mandoc\.db' || true)
			[ -z "$output" ] || { echo "$page: $output"; return 1; }
		done
	fi

	# Each completion file completes the prefixed name.
	local dir=$TMP/dest/usr/$COMPLETION_DIR
	run bash --norc --noprofile -c 'for f in "$1"/*; do source "$f"; done
		complete -p xinstall xdaemon xeraseblk' bash "$dir"
	[ "$status" -eq 0 ]
	[ "${lines[0]}" = "complete -F _basesys_install xinstall" ]
	[ "${lines[1]}" = "complete -F _basesys_daemon xdaemon" ]
	[ "${lines[2]}" = "complete -F _basesys_eraseblk xeraseblk" ]

	# The package's files follow the program prefix given.
	DESTDIR=$TMP/pkg run cmake --install "$TMP/build" --prefix /usr --component package
	[ "$status" -eq 0 ]
	check_tree "$TMP/pkg" /usr x gz $(package_docs changelog.gz)
}
