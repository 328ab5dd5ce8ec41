#!/usr/bin/env bats
# install under races that users meet: parallel jobs replacing one target
# with -S, and parallel jobs creating overlapping directory trees.

load ../lib/common

setup() {
	common_setup
	umask 022
	READER=
	WORKERS=()
}

teardown() {
	local p
	for p in "${WORKERS[@]}" $READER; do
		kill -KILL "$p" 2>/dev/null || true
	done
	common_teardown
}

# Waits for every worker; fails when any of them failed.
wait_workers() {
	local p failed=0
	for p in "${WORKERS[@]}"; do
		wait "$p" || failed=1
	done
	WORKERS=()
	return "$failed"
}

@test "16 concurrent install -S on one target: a reader only ever sees one whole content" {
	# Each content has a size and a letter of its own, so that a torn or
	# partial file shows as a digest of none of them.
	local i sums=() letters=ABCDEFGHIJKLMNOP
	for i in $(seq 16); do
		head -c $((i * 65536 + i)) /dev/zero | tr '\0' "${letters:i-1:1}" >"c$i"
		sums+=("$(md5sum <"c$i")")
	done
	cp c1 t
	printf '%s\n' "${sums[@]}" >sums

	(
		while [ ! -e stop ]; do
			{ md5sum <t; } 2>/dev/null || echo unreadable
		done >reads
	) &
	READER=$!

	for i in $(seq 16); do
		(
			for round in $(seq 12); do
				# Half the writers run with -M, half without.
				if ((i % 2)); then "$INSTALL" -S "c$i" t; else "$INSTALL" -S -M "c$i" t; fi || exit 1
			done
		) 2>>errors &
		WORKERS+=($!)
	done
	local failed=0
	wait_workers || failed=1
	touch stop
	wait "$READER"
	READER=

	[ ! -s errors ] || { cat errors; return 1; }
	[ "$failed" -eq 0 ]
	[ "$(wc -l <reads)" -gt 10 ]
	# The reader saw the target change under it.
	[ "$(sort -u reads | wc -l)" -ge 2 ]
	local bad
	bad=$(grep -v -x -F -f sums reads | sort | uniq -c)
	[ -z "$bad" ] || { echo "reads of no content: $bad"; return 1; }
	grep -q -x -F "$(md5sum <t)" sums
	[ -z "$(find . -name 'INS@*')" ]
}

@test "16 concurrent install -d over overlapping deep paths: all succeed, each operand with its mode" {
	local i
	for i in $(seq 16); do
		(
			for round in $(seq 20); do
				"$INSTALL" -d -m 751 "r$round/a/b/c/d/e/$((i % 4))/f/$i" "r$round/a/b/c" || exit 1
			done
		) 2>>errors &
		WORKERS+=($!)
	done
	local failed=0
	wait_workers || failed=1
	[ ! -s errors ] || { cat errors; return 1; }
	[ "$failed" -eq 0 ]

	local round bad=
	for round in $(seq 20); do
		[ "$(stat -c %a "r$round/a/b/c")" = 751 ] || bad="$bad r$round/a/b/c"
		[ "$(stat -c %a "r$round/a/b")" = 755 ] || bad="$bad r$round/a/b"
		for i in $(seq 16); do
			local leaf=r$round/a/b/c/d/e/$((i % 4))/f/$i
			[ -d "$leaf" ] && [ "$(stat -c %a "$leaf")" = 751 ] || bad="$bad $leaf"
			[ "$(stat -c %a "r$round/a/b/c/d/e/$((i % 4))/f")" = 755 ] || bad="$bad ${leaf%/*}"
		done
	done
	[ -z "$bad" ] || { echo "wrong or missing:$bad"; return 1; }
	# Nothing but directories was made.
	[ -z "$(find r* ! -type d)" ]
}
