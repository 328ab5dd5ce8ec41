#!/usr/bin/env bats
# cpack -G DEB: one package with the three programs, their pages and their
# completion files under the package's program prefix, the dependencies that
# dpkg-shlibdeps computes, a changelog and a copyright file; lintian accepts it.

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
	if grep -q '^PACKAGE_PROGRAM_PREFIX:' "$BUILD/CMakeCache.txt"; then
		cache_value PACKAGE_PROGRAM_PREFIX
	else
		local p
		p=$(cache_value PROGRAM_PREFIX)
		echo "${p:-b}"
	fi
}

# Builds the package of the build directory $1 into $TMP/out; sets deb.
build_package() {
	rm -rf "$TMP/out"
	cpack --config "$1/CPackConfig.cmake" -G DEB -B "$TMP/out" >"$TMP/log" 2>&1 ||
		{ cat "$TMP/log"; return 1; }
	local debs=("$TMP"/out/*.deb)
	[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { ls "$TMP/out"; return 1; }
	deb=${debs[0]}
}

# Runs lintian on the package $1: no error, no warning. Its temporary files
# go to the test's own directory, not the system's.
lint_package() {
	mkdir -p "$TMP/lintian-tmp"
	TMPDIR=$TMP/lintian-tmp run lintian --fail-on error,warning "$1"
	[ "$status" -eq 0 ] || { echo "lintian, status $status:"; echo "$output"; return 1; }
}

@test "cpack builds a Debian package that installs and runs" {
	local deb p
	build_package "$BUILD"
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
	# A revision, when the build under test was given one, makes the
	# changelog changelog.Debian.gz and adds the override of lintian.
	local changelog=changelog.gz extra=()
	if [ -n "$(cache_value PACKAGE_REVISION)" ]; then
		changelog=changelog.Debian.gz
		extra=(share/lintian/overrides/basesys-tools)
	fi
	check_tree "$TMP/root" /usr "$p" gz $(package_docs $changelog) "${extra[@]}"
	gzip -dc "$TMP/root/usr/share/doc/basesys-tools/$changelog" |
		grep -qx "basesys-tools ($(dpkg-deb -f "$deb" Version)) unstable; urgency=medium"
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

@test "lintian accepts the package, with a native version and with a Debian revision" {
	command -v lintian >/dev/null || skip "lintian is not installed"
	local deb
	build_package "$BUILD"
	lint_package "$deb"

	# A revision makes the changelog changelog.Debian.gz; the maintainer is
	# set when configuring.
	local gen=()
	command -v ninja >/dev/null && gen=(-G Ninja)
	cmake -S "$SOURCE" -B "$TMP/build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
		-DPACKAGE_REVISION=1 -DPACKAGE_MAINTAINER='A Packager <packager@example.org>' \
		-DBASH_COMPLETION_DIR="$COMPLETION_DIR" \
		>"$TMP/log" 2>&1 || { cat "$TMP/log"; return 1; }
	cmake --build "$TMP/build" --target install_prog daemon_prog eraseblk >"$TMP/log" 2>&1 ||
		{ cat "$TMP/log"; return 1; }
	build_package "$TMP/build"
	lint_package "$deb"
	local version
	version=$(dpkg-deb -f "$deb" Version)
	[[ $version == *-1 ]]
	[ "$(dpkg-deb -f "$deb" Maintainer)" = 'A Packager <packager@example.org>' ]
	dpkg-deb -x "$deb" "$TMP/root"
	check_tree "$TMP/root" /usr b gz $(package_docs changelog.Debian.gz) share/lintian/overrides/basesys-tools
	gzip -dc "$TMP/root/usr/share/doc/basesys-tools/changelog.Debian.gz" |
		grep -qx "basesys-tools ($version) unstable; urgency=medium"
}
