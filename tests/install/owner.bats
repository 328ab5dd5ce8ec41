#!/usr/bin/env bats
# install -o and -g: names and numbers resolved into ids, unknown and out of
# range operands refused before anything is touched.

bats_require_minimum_version 1.5.0

load ../lib/common

setup() {
	common_setup
	require_root
	printf 'data\n' >s
}

teardown() {
	common_teardown
}

ids() {
	stat -c '%u:%g' "$1"
}

@test "owner and group by name and by number" {
	# Rows: options, expected owner:group of the new file (created by root).
	owned() {
		rm -f t
		# shellcheck disable=SC2086
		run "$INSTALL" $1 s t
		[ "$status" -eq 0 ]
		[ "$(ids t)" = "$2" ]
	}
	each_row owned <<-'EOF'
		-o daemon|1:0
		-g daemon|0:1
		-o nobody -g nogroup|65534:65534
		-o 4321 -g 8765|4321:8765
		-o 4294967294 -g 4294967294|4294967294:4294967294
		-o 4294967295 -g 5|0:5
		-g 4294967295|0:0
	EOF
}

@test "owner and group are set on a kept target too" {
	cp s t
	ino=$(stat -c %i t)
	run "$INSTALL" -C -o 77 -g 88 s t
	[ "$status" -eq 0 ]
	[ "$(ids t)" = 77:88 ]
	[ "$(stat -c %i t)" = "$ino" ]
}

@test "unknown or out of range owners and groups: status 67, nothing touched" {
	mkdir d
	# Rows: options | expected message (after "install: ").
	unknown() {
		local target
		for target in t d; do
			# shellcheck disable=SC2086
			run --separate-stderr "$INSTALL" $1 s "$target"
			[ "$status" -eq 67 ]
			[ "$stderr" = "install: $2" ]
		done
		[ ! -e t ]
		[ -z "$(ls -A d)" ]
		# Directory mode resolves them before creating anything.
		# shellcheck disable=SC2086
		run "$INSTALL" -d $1 newdir
		[ "$status" -eq 67 ]
		[ ! -e newdir ]
	}
	each_row unknown <<-'EOF'
		-o 12x|unknown user 12x
		-g 12x|unknown group 12x
		-o nosuchuser-xyz|unknown user nosuchuser-xyz
		-o 4294967296|4294967296: Numerical result out of range
		-g 4294967296|4294967296: Numerical result out of range
		-o 18446744073709551615|18446744073709551615: Numerical result out of range
		-o 99999999999999999999999|99999999999999999999999: Numerical result out of range
		-o -1|unknown user -1
		-o -0|unknown user -0
		-g -0|unknown group -0
		-o -18446744073709551615|unknown user -18446744073709551615
		-o +0|unknown user +0
		-o +12|unknown user +12
		-g +1|unknown group +1
		-g nosuchgroup-xyz -o nosuchuser-xyz|unknown group nosuchgroup-xyz
	EOF
	# An empty operand is no id at all (not 0, the superuser's).
	run "$INSTALL" -o "" s t
	[ "$status" -eq 67 ]
	"$INSTALL" -o "" s t 2>err || true
	[ "$(cat err)" = "install: unknown user " ]
	[ ! -e t ]
}
