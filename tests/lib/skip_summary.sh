#!/usr/bin/env bash
# Prints how many bats cases and unit tests ran and how many of them skipped,
# the skips grouped by the reason they gave, from the TAP reports that the
# bats tests of this run left in the directory $1 (one folder a test, named
# as ctest names the test) and the XML reports that the unit tests left in
# the directory $2 (one file a test).
set -euo pipefail
reports=$1
unit_reports=${2:-}

shopt -s nullglob
files=("$reports"/*/report.tap)
# A parameterised test's name holds slashes, which make folders of it.
units=()
[ -z "$unit_reports" ] || [ ! -d "$unit_reports" ] ||
	mapfile -t units < <(find "$unit_reports" -name '*.xml' | sort)
if [ "${#files[@]}" -eq 0 ] && [ "${#units[@]}" -eq 0 ]; then
	echo "Bats cases: no reports in $reports (no bats test ran)"
	exit 0
fi

awk -v unit_reports="$unit_reports" '
	function skip(reason, test) {
		if (reason == "")
			reason = "(no reason given)"
		if (!(reason in count))
			order[++reasons] = reason
		count[reason]++
		key = reason SUBSEP test
		if (!(key in per_test))
			tests[reason] = tests[reason] (tests[reason] == "" ? "" : ", ") test
		per_test[key]++
	}
	# A unit test report: one test case, named as ctest names it; its skip
	# message is the place in the source, a line end, then the reason.
	FILENAME ~ /\.xml$/ {
		if ($0 ~ /<testcase /) {
			units++
			if ($0 ~ /result="skipped"/)
				unit_skip = 1
		}
		if (unit_skip && match($0, /<skipped message="[^"]*"/)) {
			reason = substr($0, RSTART + 18, RLENGTH - 19)
			sub(/.*&#x0A;/, "", reason)
			gsub(/&#x0A;/, " ", reason)
			gsub(/&quot;/, "\"", reason); gsub(/&apos;/, "\047", reason)
			gsub(/&lt;/, "<", reason); gsub(/&gt;/, ">", reason); gsub(/&amp;/, "\\&", reason)
			test = substr(FILENAME, length(unit_reports) + 2)
			sub(/\.xml$/, "", test)
			unit_skipped++
			skip(reason, test)
			unit_skip = 0
		}
		next
	}
	FNR == 1 {
		test = FILENAME
		sub(/\/report\.tap$/, "", test)
		sub(/.*\//, "", test)
	}
	$0 ~ /^ok [0-9]+ / {
		cases++
		if (match($0, / # skip( .*)?$/)) {
			reason = substr($0, RSTART + 8)
			# A test name may hold " # skip" itself: the last one counts.
			while (match(reason, / # skip( |$)/))
				reason = substr(reason, RSTART + 8)
			skipped++
			skip(reason, test)
		}
		next
	}
	$0 ~ /^not ok [0-9]+ / { cases++; failed++ }
	END {
		printf "Bats cases: %d, %d skipped, %d failed\n", cases, skipped, failed
		if (units)
			printf "Unit tests: %d, %d skipped\n", units, unit_skipped
		if (!skipped && !unit_skipped)
			exit
		# The most frequent reason first; equal counts in the order met.
		for (i = 2; i <= reasons; i++)
			for (j = i; j > 1 && count[order[j]] > count[order[j - 1]]; j--) {
				r = order[j]; order[j] = order[j - 1]; order[j - 1] = r
			}
		print "Skips by reason, with the tests they belong to (count if above one):"
		for (i = 1; i <= reasons; i++) {
			r = order[i]
			printf "%6d  %s\n", count[r], r
			# The tests on lines of their own, within 72 columns.
			n = split(tests[r], names, ", ")
			line = ""
			for (j = 1; j <= n; j++) {
				c = per_test[r SUBSEP names[j]]
				item = names[j] (c > 1 ? " " c : "") (j < n ? "," : "")
				if (line != "" && length(line) + 1 + length(item) > 64) {
					print "          " line
					line = ""
				}
				line = line (line == "" ? "" : " ") item
			}
			print "          " line
		}
	}' "${files[@]}" "${units[@]}"
