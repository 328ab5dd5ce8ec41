#!/usr/bin/env bats
# install's command line: usage exits, option errors, the rules that tie
# options together, and the choice between the directory target, the file
# target and the refusals of file mode.

bats_require_minimum_version 1.5.0

load ../lib/common

USAGE='usage: install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]
               [-o owner] file1 file2
       install [-bCcMpSsv] [-B suffix] [-f flags] [-g group] [-m mode]
               [-o owner] file1 ... fileN directory
       install -d [-v] [-g group] [-m mode] [-o owner] directory ...'

setup() {
	common_setup
	printf 'data\n' >s
	unset DONTSTRIP
}

teardown() {
	common_teardown
}

# Runs install with the arguments and checks status 64, the usage text as
# the whole of standard error after the lines given in $EXPECT_BEFORE, and an
# empty standard output. Nothing new may appear in the directory.
expect_usage() {
	local before
	before=$(ls -A)
	run --separate-stderr "$INSTALL" "$@"
	[ "$status" -eq 64 ] || { echo "args '$*': status $status: $stderr"; return 1; }
	[ -z "$output" ] || { echo "args '$*': stdout: $output"; return 1; }
	local want=$USAGE
	[ -z "${EXPECT_BEFORE:-}" ] || want=$EXPECT_BEFORE$'\n'$USAGE
	[ "$stderr" = "$want" ] || { echo "args '$*': stderr: $stderr"; return 1; }
	[ "$(ls -A)" = "$before" ] || { echo "args '$*': files changed"; return 1; }
}

@test "the usage text is written in one write of 301 bytes" {
	run --separate-stderr "$INSTALL"
	[ "$status" -eq 64 ]
	[ "$stderr" = "$USAGE" ]
	"$INSTALL" 2>out || true
	[ "$(wc -c <out)" -eq 301 ]
	if command -v strace >/dev/null; then
		traced -f -e trace=write -o trace "$INSTALL" 2>/dev/null || true
		[ "$(grep -c 'write(2, ' trace)" -eq 1 ]
		grep -q 'write(2, .*) = 301$' trace
	fi
}

@test "--help and --version as the whole first argument" {
	run --separate-stderr "$INSTALL" --help extra words
	[ "$status" -eq 0 ]
	[ -z "$stderr" ]
	# The usage text as the usage exit writes it, then a line for each
	# option, within 80 columns.
	[ "$(head -n 5 <<<"$output")" = "$USAGE" ]
	[ "$(tail -n +6 <<<"$output" | awk '/^  -/ { sub(",$", "", $1); print $1 }' | uniq | xargs)" = \
		"-B -b -C -c -D -d -f -g -h -L -l -M -m -N -o -p -S -s -T -t -U -v -Z" ]
	grep -q '^      --help ' <<<"$output"
	grep -q '^      --version ' <<<"$output"
	[ "$(awk 'length > 80' <<<"$output")" = "" ]

	local version
	version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$TEST_BUILD_DIR/../CMakeCache.txt")
	[ -n "$version" ]
	run --separate-stderr "$INSTALL" --version
	[ "$status" -eq 0 ]
	[ -z "$stderr" ]
	[ "$output" = "install $version" ]
	# The name is the one it was started under, as in every message.
	ln -s "$INSTALL" binstall
	run ./binstall --version
	[ "$output" = "binstall $version" ]

	# Standard output that cannot be written is a failure.
	if [ -w /dev/full ]; then
		for arg in --help --version; do
			run --separate-stderr sh -c 'exec "$0" "$1" >/dev/full' "$INSTALL" "$arg"
			[ "$status" -eq 71 ]
			[ "$stderr" = "install: standard output: No space left on device" ]
		done
	fi
}

@test "missing operands give the usage exit, with and without -d" {
	EXPECT_BEFORE=
	for args in "" "-d" "s" "-v -C s" "--" "-d --"; do
		# shellcheck disable=SC2086
		expect_usage $args
	done
	# One operand is a valid directory request.
	run "$INSTALL" -d newdir
	[ "$status" -eq 0 ]
	[ -d newdir ]
}

@test "bad options: getopt's report, then the usage text; -f and -m arguments" {
	# Rows: arguments | getopt's report, which names the program as every
	# other message does (the tests start it by its full path).
	refused() {
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" $1
		[ "$status" -eq 64 ]
		[ "$(printf '%s\n' "$stderr" | head -n 1)" = "install: $2" ]
		[ "$(printf '%s\n' "$stderr" | tail -n +2)" = "$USAGE" ]
	}
	each_row refused <<-'EOF'
		-x s t|invalid option -- 'x'
		-q|invalid option -- 'q'
		-m|option requires an argument -- 'm'
		-o|option requires an argument -- 'o'
		-g|option requires an argument -- 'g'
		-B|option requires an argument -- 'B'
		-f|option requires an argument -- 'f'
		-C -z s t|invalid option -- 'z'
		--helps|unrecognized option '--helps'
		--version=1|option '--version' doesn't allow an argument
	EOF
	# An empty backup suffix would name the target itself: one line says
	# so before the usage text.
	printf 'old\n' >t
	for args in "-B '' s t" "-b -B '' s t" "-d -B '' newdir"; do
		eval "run --separate-stderr \"\$INSTALL\" $args"
		[ "$status" -eq 64 ] || { echo "$args: $status"; return 1; }
		[ "$stderr" = "install: -B: an empty suffix would name the target itself as its backup
$USAGE" ]
	done
	[ "$(cat t)" = old ] && [ ! -e newdir ] || return 1
	rm t

	run --separate-stderr "$INSTALL" -m 99 s t
	[ "$status" -eq 64 ]
	[ "$stderr" = "install: invalid file mode: 99" ]
	run --separate-stderr "$INSTALL" -m u+q s t
	[ "$status" -eq 64 ]
	[ "$stderr" = "install: invalid file mode: u+q" ]
	run --separate-stderr "$INSTALL" -f nodump,bogus,uchg s t
	[ "$status" -eq 64 ]
	[ "$stderr" = "install: bogus,uchg: invalid flag" ]
	# The first bad option ends the run, before any operand is checked.
	run --separate-stderr "$INSTALL" -m zz -f bogus
	[ "$stderr" = "install: invalid file mode: zz" ]
	[ ! -e t ]
	# Invalid -f and -m arguments count in directory mode too.
	run "$INSTALL" -d -m zz newdir
	[ "$status" -eq 64 ]
	[ ! -e newdir ]
}

@test "options end at the first operand and after --" {
	# "-m 600 t" are operands here: four of them, and the last is missing.
	EXPECT_BEFORE="install: target directory \`t' does not exist"
	expect_usage s -m 600 t
	EXPECT_BEFORE=
	printf 'x\n' >-m
	run "$INSTALL" -- -m t
	[ "$status" -eq 0 ]
	[ "$(cat t)" = x ]
}

@test "-d with -s, DONTSTRIP and the strip rules" {
	EXPECT_BEFORE="install: -d and -s may not be specified together"
	expect_usage -d -s newdir
	DONTSTRIP=1 expect_usage -d -s newdir

	# DONTSTRIP warns whenever it is set, also empty and in directory mode.
	for value in 1 ""; do
		DONTSTRIP=$value run --separate-stderr "$INSTALL" -d newdir
		[ "$status" -eq 0 ]
		[ "$stderr" = "install: DONTSTRIP set - will not strip installed binaries" ]
		[ -d newdir ]
	done

	# With DONTSTRIP, -s runs no strip program (STRIPBIN names one that
	# would fail), and -C -s does not force the safe route.
	printf 'data\n' >t
	ino=$(stat -c %i t)
	DONTSTRIP= STRIPBIN=false run --separate-stderr "$INSTALL" -s -C s t
	[ "$status" -eq 0 ]
	[ "$stderr" = "install: DONTSTRIP set - will not strip installed binaries" ]
	[ "$(stat -c %i t)" = "$ino" ]
}

@test "-c is accepted and changes nothing; options may repeat, the last counts" {
	run "$INSTALL" -c -c -m 600 -m 640 s t
	[ "$status" -eq 0 ]
	[ "$(stat -c %a t)" = 640 ]
	[ "$(cat t)" = data ]
}

@test "more than two operands need an existing directory as the last" {
	printf 'x\n' >s2
	EXPECT_BEFORE="install: target directory \`nodir' does not exist"
	expect_usage s s2 nodir
	printf 'file\n' >reg
	EXPECT_BEFORE="install: target \`reg' is not a directory"
	expect_usage s s2 reg
	[ "$(cat reg)" = file ]

	mkdir d
	ln -s d dlink
	run "$INSTALL" -v s s2 dlink
	[ "$status" -eq 0 ]
	[ "$output" = "install: s -> dlink/s
install: s2 -> dlink/s2" ]
	[ "$(cat d/s)" = data ]
	[ "$(cat d/s2)" = x ]
}

@test "two operands: a directory target, a missing target, a missing source" {
	mkdir d
	run "$INSTALL" s d
	[ "$status" -eq 0 ]
	[ "$(cat d/s)" = data ]
	# A symbolic link to a directory is a directory target.
	mkdir d2
	ln -s d2 l2
	run "$INSTALL" s l2
	[ "$status" -eq 0 ]
	[ -f d2/s ]
	[ -L l2 ]

	for target in exists missing; do
		[ "$target" = missing ] || printf 'keep\n' >exists
		run --separate-stderr "$INSTALL" nosuch "$target"
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: nosuch: No such file or directory" ]
	done
	[ "$(cat exists)" = keep ]
	[ ! -e missing ]
}

@test "the same file twice, by path, hard link or symbolic link, is refused" {
	ln s hard
	ln -s s soft
	mkdir d
	for pair in "s s" "s ./s" "s hard" "s soft" "soft s" "s d/../s"; do
		# shellcheck disable=SC2086
		set -- $pair
		run --separate-stderr "$INSTALL" "$1" "$2"
		[ "$status" -eq 64 ] || { echo "$pair: $status $stderr"; return 1; }
		[ "$stderr" = "install: $1 and $2 are the same file" ]
	done
	[ "$(cat s)" = data ]
}

@test "a source that is its own target in the directory form is refused before anything is touched" {
	mkdir d
	printf 'data\n' >d/x
	ln d/x hard
	# Rows: operands | the source and the composed target that the message names.
	same_file() {
		local opts
		for opts in "" -b -S -C; do
			# shellcheck disable=SC2086
			run --separate-stderr "$INSTALL" $opts $1
			[ "$status" -eq 64 ]
			[ "$stderr" = "install: $2 are the same file" ]
			[ "$(cat d/x)" = data ]
			[ "$(stat -c %h d/x)" = 2 ]
			[ ! -e d/x.old ]
		done
	}
	each_row same_file <<-'EOF'
		d/x d|d/x and d/x
		d/x d/|d/x and d//x
		d/../d/x d|d/../d/x and d/x
		s d/x d|d/x and d/x
	EOF
	# The operands before it are installed.
	[ "$(cat d/s)" = data ]
	(cd d && run "$INSTALL" x . && [ "$status" -eq 64 ])
	[ "$(cat d/x)" = data ]
}

@test "a source or target of the wrong type is refused; in a directory it is skipped" {
	mkfifo fifo
	mkdir sub
	for target in fifo /dev/null; do
		run --separate-stderr "$INSTALL" s "$target"
		[ "$status" -eq 71 ] || { echo "$target: $status"; return 1; }
		[ "$stderr" = "install: $target: Inappropriate file type or format" ]
	done
	[ -p fifo ]
	for source in sub fifo; do
		run --separate-stderr "$INSTALL" "$source" t
		[ "$status" -eq 71 ]
		[ "$stderr" = "install: $source: Inappropriate file type or format" ]
	done
	[ ! -e t ]
	# A target "x/" whose x is a file is named as no directory, with or
	# without a link to make, and x stays.
	printf 'file\n' >f
	for args in "s f/" "s f//" "-l s s f/" "-S s f/"; do
		# shellcheck disable=SC2086
		run --separate-stderr "$INSTALL" $args
		[ "$status" -eq 71 ] || { echo "$args: $status"; return 1; }
		[ "$stderr" = "install: f: Not a directory" ] || { echo "$args: $stderr"; return 1; }
	done
	[ "$(cat f)" = file ] && [ -z "$(find . -name 'INS@*')" ] || return 1

	# Directory form: the entries that are not regular files are left
	# alone with a warning, the others installed, and the status stays 0.
	mkdir d d/s2 && mkfifo d/s3
	printf '2\n' >s2
	printf '3\n' >s3
	printf '4\n' >s4
	run --separate-stderr "$INSTALL" -v s2 s3 s4 s d
	[ "$status" -eq 0 ]
	[ "$stderr" = "install: d/s2: Inappropriate file type or format
install: d/s3: Inappropriate file type or format" ]
	[ "$output" = "install: s4 -> d/s4
install: s -> d/s" ]
	[ -d d/s2 ]
	[ -p d/s3 ]
	[ "$(cat d/s4)" = 4 ]
}

@test "a composed target name beyond the path limit is refused before anything changes" {
	long=$(printf 'n%.0s' {1..250})
	mkdir sub
	# The directory operand itself fits (3903 bytes); with the source name
	# the composed name exceeds 4095 bytes.
	dir=sub$(printf '/.%.0s' {1..1950})
	printf 'x\n' >"$long"
	run --separate-stderr "$INSTALL" "$long" "$dir"
	[ "$status" -eq 71 ]
	[ "$stderr" = "install: $dir/$long: File name too long" ]
	[ -z "$(ls -A sub)" ]
}
