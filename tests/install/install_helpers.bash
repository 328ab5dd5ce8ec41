# Helpers of the install tests, beside ../lib/common. Load with: load install_helpers

# Nothing named like the temporary file is left in directory $1.
no_temporary_in() {
	local left
	left=$(find "$1" -maxdepth 1 -name 'INS@*')
	[ -z "$left" ] || { echo "left behind: $left"; return 1; }
}

# Creates nested directories under the current one whose relative path is
# exactly $1 bytes long, and prints that path.
long_dir() {
	local want=$1 comp p rest
	comp=$(printf 'd%.0s' {1..200})
	p=$comp
	while ((want - ${#p} > 202)); do
		p+="/$comp"
	done
	rest=$((want - ${#p} - 1))
	p+=/$(printf 'e%.0s' $(seq "$rest"))
	mkdir -p "$p"
	printf '%s' "$p"
}
