# Shared by the packaging tests: the build under test and a check that the
# installed programs run. Load after ../lib/common.

# The build directory under test (TEST_BUILD_DIR is its tests/ folder).
BUILD=$(cd "$TEST_BUILD_DIR/.." && pwd)
SOURCE=$(cd "$BATS_TEST_DIRNAME/../.." && pwd)

# The value of the cache option $1 in the build under test (empty when unset).
cache_value() {
	sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"
}

# What the build under test was configured with: the prefix of the installed
# names and the completion directory under the prefix. The builds that the
# tests configure themselves are given the same directory.
PREFIX=$(cache_value PROGRAM_PREFIX)
COMPLETION_DIR=$(cache_value BASH_COMPLETION_DIR)
COMPLETION_DIR=${COMPLETION_DIR:-share/bash-completion/completions}

# The files that an installation of the three programs holds under a prefix,
# named with prefix $1; pages compressed when $2 is "gz"; further files, paths
# under the prefix, after them.
installed_files() {
	local p=$1 gz=${2:+.$2} c=$COMPLETION_DIR
	shift 2
	printf '%s\n' "$@" \
		"bin/${p}install" \
		"sbin/${p}daemon" \
		"sbin/${p}eraseblk" \
		"$c/${p}daemon" \
		"$c/${p}eraseblk" \
		"$c/${p}install" \
		"share/man/man1/${p}install.1$gz" \
		"share/man/man8/${p}daemon.8$gz" \
		"share/man/man8/${p}eraseblk.8$gz" | sort
}

# The documents of the Debian package, paths under its prefix, with the
# changelog named $1.
package_docs() {
	printf 'share/doc/basesys-tools/%s\n' "$1" copyright
}

# Fails, showing both lists, unless the regular files under $1 are exactly
# those of installed_files under the prefix directory $2, with prefix $3,
# compression $4 and the further files after it.
check_tree() {
	local root=$1 dir=$2 found wanted
	shift 2
	found=$(cd "$root" && find . -type f | sed 's|^\./||' | sort)
	wanted=$(installed_files "$@" | sed "s|^|${dir#/}/|" | sort)
	if [ "$found" != "$wanted" ]; then
		printf 'installed:\n%s\nwanted:\n%s\n' "$found" "$wanted"
		return 1
	fi
}

# Runs each installed program under the prefix directory $1, named with
# prefix $2: each without operands (usage, and its status), and install once
# for real.
check_programs() {
	local dir=$1 p=$2
	run "$dir/bin/${p}install"
	[ "$status" -eq 64 ]
	[[ ${lines[0]} == "usage: install "* ]]
	run "$dir/sbin/${p}daemon"
	[ "$status" -eq 1 ]
	[[ ${lines[0]} == "usage: daemon "* ]]
	run "$dir/sbin/${p}eraseblk"
	[ "$status" -eq 1 ]
	[[ ${lines[0]} == "usage: eraseblk "* ]]

	echo "installed by ${p}install" >"$TMP/source"
	run "$dir/bin/${p}install" -m 640 "$TMP/source" "$TMP/target"
	[ "$status" -eq 0 ]
	cmp "$TMP/source" "$TMP/target"
	[ "$(stat -c %a "$TMP/target")" = 640 ]
	rm -f "$TMP/target"
	# Messages carry the name the program was installed under.
	run "$dir/bin/${p}install" "$TMP/missing" "$TMP/target"
	[ "$status" -eq 71 ]
	[ "${lines[0]}" = "${p}install: $TMP/missing: No such file or directory" ]
}
