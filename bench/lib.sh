# shellcheck shell=bash
# shellcheck disable=SC2034 # verdict and the words are the sourcing script's
# Helpers of the benchmark scripts, sourced by each after "set -euo pipefail".
# The script sets top (the repository) before it calls release_program.

# The program NAME of target TARGET in the release build in $BUILD_DIR
# (default build/), made first: release_program TARGET NAME.
release_program() {
	local build=${BUILD_DIR:-$top/build} type
	cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build "$build" --target "$1" >/dev/null
	type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
	[ "$type" = Release ] || echo "warning: $build is a $type build, not Release" >&2
	printf '%s\n' "$build/bin/$2"
}

# The smaller of two numbers; the second may be empty.
min() {
	awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'
}

# The median of the numbers given as arguments (the lower middle one of an
# even count).
median() {
	printf '%s\n' "$@" | sort -g | awk '{ v[n++] = $1 } END { print v[int((n - 1) / 2)] }'
}

# The larger of two numbers; the second may be empty.
max() {
	awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a > b) ? a : b }'
}

# 10,000 files of 4 KiB of random bytes, src/f00000 to src/f09999.
small_files() {
	mkdir src
	head -c $((4096 * 10000)) /dev/urandom >blob
	split -b 4096 -a 5 -d blob src/f
	rm blob
}

# Seconds that the command takes, to the nanosecond.
seconds() {
	local start end
	start=$(date +%s%N)
	"$@" >/dev/null
	end=$(date +%s%N)
	awk -v d=$((end - start)) 'BEGIN { printf "%.6f\n", d / 1e9 }'
}

# a / b with PLACES decimals (default 2): ratio A B [PLACES].
ratio() {
	awk -v a="$1" -v b="$2" -v p="${3:-2}" 'BEGIN { printf "%.*f", p, a / b }'
}

# Sets verdict to $met_word when the awk condition holds, else to
# $missed_word, and counts the misses in missed.
missed=0
met_word=met
missed_word=missed
judge() {
	if awk "BEGIN { exit !($1) }"; then
		verdict=$met_word
	else
		verdict=$missed_word
		missed=$((missed + 1))
	fi
}
