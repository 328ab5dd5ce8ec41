#!/usr/bin/env bash
# Builds Debian source packages with this install as the only install that
# can run, and compares each .deb with Debian's own: a check on real builds
# (autotools, plain Makefiles, debhelper's calls, cmake and meson), run on
# demand. It downloads (the sources, their build dependencies, the official
# .debs), so it is no test.
#
# For each package: its source is fetched through a private apt
# configuration (the machine's sources with deb-src added, lists of its own);
# then, inside a private mount namespace (unshare -m), this install is bind
# mounted over every install on PATH, which is checked, and the build
# dependencies are installed (their maintainer scripts call install too) and
# the package is built with dpkg-buildpackage. Each .deb built (debug symbol
# packages aside) is compared with the official one of the same version
# (or its binary-only rebuild): paths, types, modes, owners, link targets,
# and the contents of every file that is not an ELF object. One line per
# package: identical; entries identical but the contents of files differ
# (named: what other tools of a newer tool chain than the official build's
# made differently, a trimmed changelog, a generator's version line); the
# entries differ; or the build failed. Then a summary; the status is 1
# unless every package is identical.
#
# usage: bench/debian_builds.sh [PACKAGE ...]
#   (default: hello pciutils cowsay moreutils tree cjson libinih sl figlet jq
#   libyaml)
# Environment: INSTALL (a built install; else the release build in
# $BUILD_DIR, default build/, is made), BENCH_TMPDIR (default /var/tmp;
# the work folder, with each build's log, is left there), JOBS (default:
# the number of processors).
# Needs root. The build dependencies stay installed.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
. "$top/bench/lib.sh"

[ "$(id -u)" = 0 ] || { echo "debian_builds.sh: needs root (apt-get build-dep, unshare -m)" >&2; exit 2; }
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(hello pciutils cowsay moreutils tree cjson libinih sl figlet jq libyaml)
program=${INSTALL:-$(release_program install_prog install)}
# configure takes $INSTALL as the install program to use: the builds must
# find theirs on PATH.
unset INSTALL
jobs=${JOBS:-$(nproc)}

work=$(mktemp -d "${BENCH_TMPDIR:-/var/tmp}/debian_builds.XXXXXX")
ours=$work/install
cp "$program" "$ours"
want_version=$("$ours" --version)

# The private apt configuration: the machine's deb822 sources, each with
# deb-src beside deb, and lists of its own, so that the machine's are left
# as they were.
mkdir -p "$work/apt/parts" "$work/apt/lists/partial"
: >"$work/apt/sources.list"
for f in /etc/apt/sources.list.d/*.sources; do
	[ -e "$f" ] || continue
	sed 's/^Types: *deb$/Types: deb deb-src/' "$f" >"$work/apt/parts/$(basename "$f")"
done
[ ! -s /etc/apt/sources.list ] ||
	sed -n 's/^deb \(.*\)/deb \1\ndeb-src \1/p' /etc/apt/sources.list >"$work/apt/sources.list"
apt=(apt-get -q -o "Dir::Etc::SourceList=$work/apt/sources.list" -o "Dir::Etc::SourceParts=$work/apt/parts"
	-o "Dir::State::Lists=$work/apt/lists")
apt_cache=(apt-cache "${apt[@]:2}")
"${apt[@]}" update >"$work/apt.log" 2>&1 || { echo "apt-get update failed: $work/apt.log" >&2; exit 2; }

# What a .deb holds, one sorted line per entry: type, mode, owner, group,
# path, link target, and for a regular file that is no ELF object the
# SHA-256 of its contents.
listing() {
	dpkg-deb --fsys-tarfile "$1" | python3 -c '
import hashlib, sys, tarfile
lines = []
with tarfile.open(fileobj=sys.stdin.buffer, mode="r|") as t:
    for m in t:
        kind = {tarfile.REGTYPE: "f", tarfile.AREGTYPE: "f", tarfile.DIRTYPE: "d", tarfile.SYMTYPE: "l",
                tarfile.LNKTYPE: "h"}.get(m.type, "t" + m.type.decode())
        digest = ""
        if m.isfile():
            data = t.extractfile(m).read()
            digest = "elf" if data[:4] == b"\x7fELF" else hashlib.sha256(data).hexdigest()
        lines.append("%s %04o %s/%s %s:%s %s -> %s %s" % (kind, m.mode, m.uname, m.gname, m.uid, m.gid,
                     m.name.removeprefix("./") or ".", m.linkname, digest))
print("\n".join(sorted(lines)))'
}

# The build, inside its own mount namespace: this install over every
# install on PATH, checked, then the build dependencies and the build.
build_inside() {
	local dir=$1 ours=$2 want=$3 jobs=$4 path p found=0
	shift 4
	for p in /usr/bin/install /bin/install /usr/local/bin/install /usr/local/sbin/install /usr/sbin/install \
		/sbin/install; do
		[ -e "$p" ] && ! cmp -s "$p" "$ours" && mount --bind "$ours" "$p"
	done
	IFS=: read -r -a path <<<"$PATH"
	for p in "${path[@]}"; do
		[ -e "$p/install" ] || continue
		cmp -s "$p/install" "$ours" || { echo "inside: $p/install is not this install"; return 1; }
		found=1
	done
	[ "$found" = 1 ] && [ "$(install --version)" = "$want" ] || { echo "inside: install is not this one"; return 1; }
	echo "inside: every install on PATH is this one ($want)"
	DEBIAN_FRONTEND=noninteractive "$@" build-dep -y "$dir" || return 1
	(cd "$dir" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -b -uc -us) || return 1
}

identical=0 contents_only=0 differ=0 failed=0
for pkg in "${packages[@]}"; do
	pw=$work/$pkg
	mkdir -p "$pw/official"
	if ! (cd "$pw" && "${apt[@]}" source "$pkg") >"$pw/source.log" 2>&1; then
		echo "$pkg: no source here (apt-get source failed: $pw/source.log)"
		failed=$((failed + 1))
		continue
	fi
	src=$(find "$pw" -mindepth 1 -maxdepth 1 -type d ! -name official | head -n 1)
	version=$(cd "$src" && dpkg-parsechangelog -S Version)
	start=$(date +%s)
	if ! unshare -m --propagation private bash -c "$(declare -f build_inside); build_inside \"\$@\"" \
		bash "$src" "$ours" "$want_version" "$jobs" "${apt[@]}" >"$pw/build.log" 2>&1; then
		echo "$pkg $version: build failed after $(($(date +%s) - start)) s ($pw/build.log: $(grep -m1 -E 'install: |inside:|error' "$pw/build.log" || tail -n 1 "$pw/build.log"))"
		failed=$((failed + 1))
		continue
	fi
	secs=$(($(date +%s) - start))
	debs=0 entries=0 bad=() missing=() contents=() rebuilt=()
	for deb in "$pw"/*.deb; do
		[ -e "$deb" ] || continue
		name=$(dpkg-deb -f "$deb" Package)
		[[ $name == *-dbgsym ]] && continue
		ver=$(dpkg-deb -f "$deb" Version)
		arch=$(dpkg-deb -f "$deb" Architecture)
		# The archive may hold a binary-only rebuild (VERSION+bN) instead.
		official_ver=$("${apt_cache[@]}" show "$name:$arch" 2>/dev/null | sed -n 's/^Version: //p' |
			grep -m1 -xF -e "$ver" -e "$ver+b1" -e "$ver+b2" -e "$ver+b3" || true)
		if [ -z "$official_ver" ] ||
			! (cd "$pw/official" && "${apt[@]}" download "$name:$arch=$official_ver") >>"$pw/download.log" 2>&1; then
			missing+=("$name")
			continue
		fi
		[ "$official_ver" = "$ver" ] || rebuilt+=("$name $official_ver")
		official=$(find "$pw/official" -name "${name}_*_$arch.deb" | head -n 1)
		listing "$deb" >"$pw/$name.built"
		# A binary-only rebuild adds its own changelog entry, as a file.
		listing "$official" | grep -v " usr/share/doc/[^ ]*/changelog\.Debian\.$arch\.gz -> " >"$pw/$name.official" || true
		debs=$((debs + 1))
		entries=$((entries + $(wc -l <"$pw/$name.built")))
		diff -u "$pw/$name.official" "$pw/$name.built" >"$pw/$name.diff" && continue
		# What install decides (paths, types, modes, owners, link
		# targets) apart from the contents, which other tools make.
		if ! diff <(sed 's/ [^ ]*$//' "$pw/$name.official") <(sed 's/ [^ ]*$//' "$pw/$name.built") >/dev/null; then
			bad+=("$name")
		else
			while read -r f; do contents+=("${f#usr/share/}"); done < <(sed -n 's/^+f [^ ]* [^ ]* [^ ]* \(.*\) -> .*/\1/p' "$pw/$name.diff")
		fi
	done
	if [ ${#bad[@]} -gt 0 ] || [ ${#missing[@]} -gt 0 ] || [ "$debs" = 0 ]; then
		echo "$pkg $version: DIFFERS (${bad[*]:+entries differ: ${bad[*]}; }${missing[*]:+no official .deb: ${missing[*]}; }$debs compared; diffs in $pw)"
		differ=$((differ + 1))
	elif [ ${#contents[@]} -gt 0 ]; then
		shown=${contents[*]:0:6}
		[ ${#contents[@]} -le 6 ] || shown+=" and $((${#contents[@]} - 6)) more"
		echo "$pkg $version: entries identical, contents differ ($debs .deb, $entries entries; ${#contents[@]} differing: $shown${rebuilt[*]:+; official: ${rebuilt[*]}})"
		contents_only=$((contents_only + 1))
	else
		echo "$pkg $version: identical ($debs .deb, $entries entries, built in $secs s${rebuilt[*]:+; official: ${rebuilt[*]}})"
		identical=$((identical + 1))
	fi
done
echo "packages: ${#packages[@]}, identical: $identical, entries identical but contents differ: $contents_only," \
	"entries differ: $differ, failed: $failed (work folder: $work)"
[ $((contents_only + differ + failed)) = 0 ]
