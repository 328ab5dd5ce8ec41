#!/usr/bin/env bash
# Prints how many bats cases ran and how many of them skipped, grouped by the
# reason they gave, from the TAP reports that the bats tests of this run left
# in the directory $1 (one folder a test, named as ctest names the test).
set -euo pipefail
reports=$1

shopt -s nullglob
files=("$reports"/*/report.tap)
if [ "${#files[@]}" -eq 0 ]; then
	echo "Bats cases: no reports in $reports (no bats test ran)"
	exit 0
fi

awk '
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
			if (reason == "")
				reason = "(no reason given)"
			skipped++
			if (!(reason in count))
				order[++reasons] = reason
			count[reason]++
			key = reason SUBSEP test
			if (!(key in per_test))
				tests[reason] = tests[reason] (tests[reason] == "" ? "" : ", ") test
			per_test[key]++
		}
		next
	}
	$0 ~ /^not ok [0-9]+ / { cases++; failed++ }
	END {
		printf "Bats cases: %d, %d skipped, %d failed\n", cases, skipped, failed
		if (!skipped)
			exit
		# The most frequent reason first; equal counts in the order met.
		for (i = 2; i <= reasons; i++)
			for (j = i; j > 1 && count[order[j]] > count[order[j - 1]]; j--) {
				r = order[j]; order[j] = order[j - 1]; order[j - 1] = r
			}
		print "Skipped cases by reason, with the tests they belong to (count if above one):"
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
	}' "${files[@]}"
