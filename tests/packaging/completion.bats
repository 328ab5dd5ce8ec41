#!/usr/bin/env bats
# Bash completion of the three programs, as cmake --install puts it in place:
# found by bash-completion's loader, and completing options, users, groups,
# flag names, files, directories and devices.

load ../lib/common
load packaging

BASH_COMPLETION_SCRIPT=/usr/share/bash-completion/bash_completion

setup() {
	common_setup
	DESTDIR=$TMP/dest cmake --install "$BUILD" --prefix /usr >/dev/null
	COMPLETIONS=$TMP/dest/usr/$COMPLETION_DIR
	mkdir subdir
	touch subfile
}

teardown() {
	[ -z "${NODES[*]:-}" ] || rm -f "${NODES[@]}"
	common_teardown
}

# Completes each row of the table $1 with the installed completion files:
# the words of a command line (the last is being completed), a reply that
# must be offered, and one that must not (- for none). The command word is
# named as installed, with the build's PROGRAM_PREFIX.
check_completions() {
	run bash --norc --noprofile -c '
		[ -f "$2" ] && source "$2"
		for f in "$1"/*; do source "$f"; done
		while IFS="|" read -r line want shun; do
			read -r -a COMP_WORDS <<<"$line"
			COMP_WORDS[0]=$4${COMP_WORDS[0]}
			line=$4$line
			[[ $line == *" " ]] && COMP_WORDS+=("")
			COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
			COMP_LINE=$line
			COMP_POINT=${#line}
			COMPREPLY=()
			compspec=$(complete -p "${COMP_WORDS[0]}")
			fn=${compspec#*-F }
			fn=${fn%% *}
			"$fn" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}" 2>/dev/null
			got=" ${COMPREPLY[*]} "
			if [[ $want != - && $got != *" $want "* ]] ||
				[[ $shun != - && $got == *" $shun "* ]]; then
				echo "FAIL [$line]: want $want, not $shun; got${got% }"
			fi
		done <<<"$3"
		echo done' bash "$COMPLETIONS" "$BASH_COMPLETION_SCRIPT" "$1" "$PREFIX"
	[ "$status" -eq 0 ]
	[ "$output" = done ]
}

@test "bash-completion's loader finds the installed completion files" {
	[ -f "$BASH_COMPLETION_SCRIPT" ] || skip "bash-completion is not installed"
	[ "$COMPLETION_DIR" = share/bash-completion/completions ] ||
		skip "BASH_COMPLETION_DIR puts the files where the loader does not look"
	run env XDG_DATA_DIRS="$TMP/dest/usr/share" BASH_COMPLETION_USER_DIR="$TMP/none" \
		bash --norc --noprofile -c '
		source "$1"
		for cmd in "$2"install "$2"daemon "$2"eraseblk; do
			if declare -F _comp_load >/dev/null; then
				_comp_load "$cmd"
			else
				__load_completion "$cmd"
			fi
			complete -p "$cmd"
		done' bash "$BASH_COMPLETION_SCRIPT" "$PREFIX"
	[ "$status" -eq 0 ]
	[ "${lines[0]}" = "complete -F _basesys_install ${PREFIX}install" ]
	[ "${lines[1]}" = "complete -F _basesys_daemon ${PREFIX}daemon" ]
	[ "${lines[2]}" = "complete -F _basesys_eraseblk ${PREFIX}eraseblk" ]
}

@test "completions of options, option arguments and operands" {
	# Each row: the words of the command line (the last is being completed),
	# a reply that must be offered, and one that must not (- for none).
	local table
	table=$(cat <<-'ROWS'
		install -o ro|root|-
		install -bo ro|root|-
		install -oro|-oroot|-
		install -g ro|root|-
		install -f nodump,sc|nodump,schg|nodump
		install -m 06|0644|0755
		install -|-S|subfile
		install -m 644 -|-C|-
		install -d -|-v|-S
		install -d su|subdir|subfile
		install -l m|mr|h
		install -h sha2|sha256|md5
		install -L log -D su|subdir|subfile
		install -D su|subfile|-
		install -DL log -|-|-C
		install --mode=06|--mode=0644|-
		install --mode 06|0644|-
		install --backup=nu|--backup=numbered|-
		install -t su|subdir|subfile
		install --target-dir su|subdir|subfile
		install -L x -T su|-|subfile
		install -N su|subdir|subfile
		install -L su|subfile|-
		install -U -|-L|-
		install -d -|-U|-l
		install su|subfile|-
		install subfile -|-|-C
		install --|--help|-
		install --v|--version|-
		install -v --|--help|-
		install -- -|-|-C
		daemon -|-r|-C
		daemon -u ro|root|-
		daemon -p su|subfile|-
		daemon -fp su|subfile|-
		daemon ech|echo|-
		daemon -c -u root ech|echo|-
		daemon -|-P|-C
		daemon -s no|notice|-
		daemon -Sl loc|local7|daemon
		daemon -P su|subfile|-
		daemon -o su|subfile|-
		daemon -R 5 ech|echo|-
		daemon --|--help|-
		daemon --v|--version|-
		daemon -f --|-|--help
		daemon -T web -m |3|-
		daemon --re|--ready=|--wait
		daemon --w|--wait|-
		daemon --ready=|--ready=notify|-
		daemon --ready=f|--ready=fd:3|-
		daemon --ready no|notify|-
		daemon --wait --ready=fd:3 ech|echo|-
		daemon --ready-timeout 5 ech|echo|-
		daemon --wait -|-p|-
		daemon --st|--stop-timeout=|-r
		daemon --restart-m|--restart-max=|--restart-limit=
		daemon --stop-timeout=5 -r --restart-limit 3 ech|echo|-
		daemon --restart-max=2 -p su|subfile|-
		daemon --stop-timeout = 5 -r ech|echo|-
		daemon --restart-max = 2 -|-p|-
		daemon --restart-limit = e|-|echo
		eraseblk nu|null|-
		eraseblk /dev/nu|/dev/null|null
		eraseblk null er|erase|-
		eraseblk null erase 0|-|erase
		eraseblk --|--help|-
		eraseblk --v|--version|-
		eraseblk null --|-|--help
	ROWS
	)
	check_completions "$table"
}

@test "eraseblk offers block and flash devices first, other devices only where none matches, never terminals" {
	require_root
	# Device nodes of each kind, under names of this test's own in /dev;
	# teardown removes those that mknod made.
	local prefix=/dev/ebc$(run_word)- node
	for node in "disk b 7 254" "mtd c 90 0" "null c 1 3" "tty c 4 62" "pts c 136 999"; do
		set -- $node
		mknod "$prefix$1" "$2" "$3" "$4" 2>/dev/null || skip "device nodes cannot be made in /dev here"
		NODES+=("$prefix$1")
	done
	local p=eraseblk\ ${prefix#/dev/} table
	table=$(cat <<-ROWS
		${p}|${prefix#/dev/}disk|${prefix#/dev/}null
		${p}|${prefix#/dev/}mtd|${prefix#/dev/}tty
		${p}n|${prefix#/dev/}null|-
		${p}t|-|${prefix#/dev/}tty
		${p}p|-|${prefix#/dev/}pts
	ROWS
	)
	check_completions "$table"
}
