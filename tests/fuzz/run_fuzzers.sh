#!/usr/bin/env bash
# Builds the fuzz targets with the "fuzz" preset (clang, libFuzzer) and runs
# each for a bounded time, starting from its seed corpus. Fails on the first
# target that finds a fault; the input that shows it is left in the
# artifacts directory and named in the output.
#
#   tests/fuzz/run_fuzzers.sh [TARGET...]
#
# FUZZ_SECONDS   time per target (default 60)
# FUZZ_BUILD_DIR build directory (default: the preset's, build-fuzz)
# FUZZ_OUT       where new inputs and artifacts go (default: a fresh
#                temporary directory, removed when nothing was found)
set -euo pipefail

src=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-$src/build-fuzz}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_setmode fuzz_strtofflags fuzz_eraseblk_operands fuzz_mtree fuzz_userdb fuzz_paths fuzz_relay)

cd "$src"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]}"

out=${FUZZ_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")}
mkdir -p "$out"
found=0
for t in "${targets[@]}"; do
	# New inputs go to a corpus of the run's own; the seed corpus under
	# tests/ is only read.
	mkdir -p "$out/$t/corpus" "$out/$t/artifacts"
	echo "== $t: ${seconds}s"
	exe=$build/bin/$t
	[ -x "$exe" ] || exe=$build/tests/fuzz/$t
	if ! "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
		-print_final_stats=1 -artifact_prefix="$out/$t/artifacts/" \
		"$out/$t/corpus" "$src/tests/fuzz/corpus/$t" 2>"$out/$t/log"; then
		tail -n 40 "$out/$t/log"
		echo "$t: fault found; inputs in $out/$t/artifacts:" >&2
		ls -l "$out/$t/artifacts" >&2
		found=1
		continue
	fi
	grep -E '^(Done|stat::number_of_executed_units)' "$out/$t/log" || true
done

if [ "$found" -ne 0 ]; then
	exit 1
fi
[ -n "${FUZZ_OUT:-}" ] || rm -rf "$out"
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, nothing found"
