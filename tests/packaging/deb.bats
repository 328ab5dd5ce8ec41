#!/usr/bin/env bats
# cpack -G DEB: one package with the three programs, their pages and their
# completion files under the package's program prefix, and the dependencies
# that dpkg-shlibdeps computes.

load ../lib/common
load packaging

setup() {
	common_setup
	for tool in cpack dpkg-deb dpkg-shlibdeps; do
		command -v "$tool" >/dev/null || skip "$tool is not installed (dpkg-dev)"
	done
}

teardown() {
	common_teardown
}

# The prefix of the package's names, as Packaging.cmake chooses it from the
# cache of the build under test.
package_prefix() {
	local cache=$BUILD/CMakeCache.txt
	if grep -q '^PACKAGE_PROGRAM_PREFIX:' "$cache"; then
		sed -n 's/^PACKAGE_PROGRAM_PREFIX:[A-Z]*=//p' "$cache"
	else
		local p
		p=$(sed -n 's/^PROGRAM_PREFIX:[A-Z]*=//p' "$cache")
		echo "${p:-b}"
	fi
}

@test "cpack builds a Debian package that installs and runs" {
	cpack --config "$BUILD/CPackConfig.cmake" -G DEB -B "$TMP/out" >"$TMP/log" 2>&1 ||
		{ cat "$TMP/log"; return 1; }
	local debs=("$TMP"/out/*.deb)
	[ "${#debs[@]}" -eq 1 ]
	[ -f "${debs[0]}" ]
	local deb=${debs[0]} p
	p=$(package_prefix)

	[ "$(dpkg-deb -f "$deb" Package)" = basesys-tools ]
	[ "$(dpkg-deb -f "$deb" Section)" = admin ]
	[ "$(dpkg-deb -f "$deb" Priority)" = optional ]
	[ "$(dpkg-deb -f "$deb" Architecture)" = "$(dpkg --print-architecture)" ]
	# libc alone: the C++ runtime is linked in. A sanitizer build also
	# needs the sanitizers' runtimes, which are left out of the check.
	run dpkg-deb -f "$deb" Depends
	output=$(printf '%s\n' "$output" | sed -E 's/(^|, )lib(asan|ubsan)[0-9]+( \([^)]*\))?//g; s/^, //')
	[[ $output =~ ^libc6\ \(\>=\ [0-9.]+\)$ ]] || { echo "Depends: $output"; return 1; }

	dpkg-deb -x "$deb" "$TMP/root"
	check_tree "$TMP/root" /usr "$p" gz
	if command -v readelf >/dev/null; then
		for f in "bin/${p}install" "sbin/${p}daemon" "sbin/${p}eraseblk"; do
			if readelf -S "$TMP/root/usr/$f" | grep '\.symtab'; then
				echo "$f is not stripped"
				return 1
			fi
		done
	fi
	gzip -dc "$TMP/root/usr/share/man/man1/${p}install.1.gz" | grep -qx "\.Nm ${p}install"
	check_programs "$TMP/root/usr" "$p"
}
