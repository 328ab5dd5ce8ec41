#!/usr/bin/env bats
# The manual pages: clean under mandoc's lint, a SYNOPSIS that is the usage
# text each program prints, and the entries that a reader looks for.

load ../lib/common

MAN=$BATS_TEST_DIRNAME/../../man

setup() {
	common_setup
}

teardown() {
	common_teardown
}

# mandoc's lint messages for a page, less those that depend on the machine
# rather than on the page (cross references to pages not installed here, a
# stale manual database).
lint() {
	mandoc -Tlint -W style "$1" 2>&1 |
		grep -v -e 'referenced manual not found' -e 'mandoc\.db' || true
}

# The text of one section of the rendered page, blanks and line ends
# collapsed into single blanks.
rendered_section() {
	mandoc -Tascii -O width=1000 "$1" 2>/dev/null | sed 's/.\x08//g' |
		awk -v s="$2" '$0 == s { f = 1; next } /^[A-Z]/ { f = 0 } f' |
		tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//'
}

# The source lines of one section of a page.
source_section() {
	awk -v s=".Sh $2" '$0 == s { f = 1; next } /^\.Sh / { f = 0 } f' "$1"
}

@test "the manual pages pass mandoc -Tlint" {
	command -v mandoc >/dev/null || skip "mandoc is not installed"
	local page out
	for page in install.1 daemon.8 eraseblk.8; do
		out=$(lint "$MAN/$page")
		if [ -n "$out" ]; then
			echo "$out"
			return 1
		fi
	done
}

@test "quotations in the rendered pages close before the next one opens" {
	command -v mandoc >/dev/null || skip "mandoc is not installed"
	# A quoting macro runs to the end of its line, so a second one on that
	# line lands inside the first: (“a, “b””).
	local page out
	for page in install.1 daemon.8 eraseblk.8; do
		out=$(mandoc -Tutf8 -O width=1000 "$MAN/$page" | sed 's/.\x08//g; s/“/</g; s/”/>/g' |
			awk '{
				open = 0
				for (i = 1; i <= length($0); i++) {
					c = substr($0, i, 1)
					if (c == "<" && open++) { print; next }
					if (c == ">") open = 0
				}
			}')
		[ -z "$out" ] || { echo "$page: $out"; return 1; }
	done
}

@test "each SYNOPSIS begins with the usage text that the program prints and shows every option" {
	command -v mandoc >/dev/null || skip "mandoc is not installed"
	local page program all usage synopsis
	while read -r page program all; do
		usage=$("$program" 2>&1 >/dev/null) || true
		[[ $usage == usage:* ]] || { echo "$program printed no usage: $usage"; return 1; }
		usage=$(printf '%s\n' "${usage#usage:}" | tr -s ' \t\n' '   ' | sed 's/^ //; s/ $//')
		synopsis=$(rendered_section "$MAN/$page" SYNOPSIS)
		if [[ $synopsis != "$usage"* ]]; then
			printf '%s\n  synopsis: %s\n  usage:    %s\n' "$page" "$synopsis" "$usage"
			return 1
		fi
		# Each option that --help lists, where the page shows them all:
		# in a cluster ([-bCc]), alone ([-U], -d) or with its argument.
		[ "$all" = all ] || continue
		local option
		for option in $("$program" --help | awk '/^  -/ { sub(",$", "", $1); print $1 }'); do
			if [[ $option == --* ]]; then
				[[ $synopsis == *"$option"* ]]
			else
				[[ $synopsis =~ -[A-Za-z]*${option#-}[A-Za-z]*\] || $synopsis =~ -${option#-}[]\ ] ]]
			fi || { echo "$page: the SYNOPSIS shows no $option"; return 1; }
		done
	done <<-ROWS
		install.1 $INSTALL all
		daemon.8 $DAEMON
		eraseblk.8 $ERASEBLK all
	ROWS
}

@test "the pages hold an entry for every option, status, variable and file" {
	# Rows: page | section | a pattern that one of its lines matches
	has_entry() { source_section "$MAN/$1" "$2" | grep -q -e "$3"; }
	each_row has_entry <<-'ROWS'
		install.1|DESCRIPTION|^\.It Fl B Ar suffix$
		install.1|DESCRIPTION|^\.It Fl b$
		install.1|DESCRIPTION|^\.It Fl C$
		install.1|DESCRIPTION|^\.It Fl c$
		install.1|DESCRIPTION|^\.It Fl d$
		install.1|DESCRIPTION|^\.It Fl f Ar flags$
		install.1|DESCRIPTION|^\.It Fl g Ar group$
		install.1|DESCRIPTION|^\.It Fl M$
		install.1|DESCRIPTION|^\.It Fl m Ar mode$
		install.1|DESCRIPTION|^\.It Fl o Ar owner$
		install.1|DESCRIPTION|^\.It Fl p$
		install.1|DESCRIPTION|^\.It Fl S$
		install.1|DESCRIPTION|^\.It Fl s$
		install.1|DESCRIPTION|^\.It Fl v$
		install.1|DESCRIPTION|^\.It Fl -help$
		install.1|DESCRIPTION|^\.It Fl -version$
		install.1|DESCRIPTION|^\.It Fl D Ar destdir$
		install.1|DESCRIPTION|^\.It Fl h Ar digest$
		install.1|DESCRIPTION|^\.It Fl L Ar file$
		install.1|DESCRIPTION|^\.It Fl l Ar flags$
		install.1|DESCRIPTION|^\.It Fl N Ar dbdir$
		install.1|DESCRIPTION|^\.It Fl T Ar tags$
		install.1|DESCRIPTION|^\.It Fl U$
		install.1|ENVIRONMENT|^\.It Ev DONTSTRIP$
		install.1|ENVIRONMENT|^\.It Ev STRIPBIN$
		install.1|FILES|^\.It Pa directory/INS@XXXX$
		install.1|FILES|^\.It Pa target\.old$
		install.1|EXIT STATUS|^\.It 0$
		install.1|EXIT STATUS|^\.It 64$
		install.1|EXIT STATUS|^\.It 67$
		install.1|EXIT STATUS|^\.It 70$
		install.1|EXIT STATUS|^\.It 71$
		install.1|EXIT STATUS|^\.It 75$
		daemon.8|DESCRIPTION|^\.It Fl c$
		daemon.8|DESCRIPTION|^\.It Fl f$
		daemon.8|DESCRIPTION|^\.It Fl p Ar pidfile$
		daemon.8|DESCRIPTION|^\.It Fl r$
		daemon.8|DESCRIPTION|^\.It Fl u Ar user$
		daemon.8|DESCRIPTION|^\.It Fl l Ar facility$
		daemon.8|DESCRIPTION|^\.It Fl m Ar mask$
		daemon.8|DESCRIPTION|^\.It Fl o Ar file$
		daemon.8|DESCRIPTION|^\.It Fl P Ar pidfile$
		daemon.8|DESCRIPTION|^\.It Fl R Ar seconds$
		daemon.8|DESCRIPTION|^\.It Fl S$
		daemon.8|DESCRIPTION|^\.It Fl s Ar priority$
		daemon.8|DESCRIPTION|^\.It Fl T Ar tag$
		daemon.8|DESCRIPTION|^\.It Fl t Ar title$
		daemon.8|FILES|^\.It Ar file$
		daemon.8|FILES|^\.It Ar pidfile$
		daemon.8|EXIT STATUS|^\.It 0$
		daemon.8|EXIT STATUS|^\.It 1$
		daemon.8|EXIT STATUS|^\.It 2$
		daemon.8|EXIT STATUS|^\.It 3$
		eraseblk.8|DESCRIPTION|^\.It Ar device$
		eraseblk.8|DESCRIPTION|^\.It Cm erase$
		eraseblk.8|DESCRIPTION|^\.It Ar offset$
		eraseblk.8|DESCRIPTION|^\.It Ar size$
		eraseblk.8|EXIT STATUS|^\.It 0$
		eraseblk.8|EXIT STATUS|^\.It 1$
	ROWS
}

@test "each page shows at least three examples of its program" {
	local page prog count
	for page in install.1 daemon.8 eraseblk.8; do
		prog=${page%.*}
		count=$(source_section "$MAN/$page" EXAMPLES | grep -c "^[[:space:]]*$prog ")
		[ "$count" -ge 3 ] || { echo "$page: $count example lines"; return 1; }
	done
}
