# Runs commands under the fault-injection library (FAULTLIB, see
# faultinject.c). Load with: load ../faultinject/faults, after ../lib/common.

require_paths FAULTLIB FLASHSIM FAULTPROBE REAPER

# with_faults FAULT_LIST PROGRAM ARGS...: runs PROGRAM with FAULTS=FAULT_LIST and the
# library preloaded. A program built with AddressSanitizer gets the
# sanitizer's runtime preloaded in front of the library, as that runtime
# must come first in the list of loaded libraries.
with_faults() {
	local faults=$1
	shift
	FAULTS=$faults LD_PRELOAD=$(fault_preload "$1") "$@"
}

# The LD_PRELOAD value that loads the library into PROGRAM.
fault_preload() {
	local runtime
	runtime=$(sanitizer_runtime "$1")
	echo "${runtime:+$runtime:}$FAULTLIB"
}

# The path of the AddressSanitizer runtime that PROGRAM loads, or nothing.
sanitizer_runtime() {
	local path
	path=$(command -v "$1") || return 0
	ldd "$path" 2>/dev/null | awk '$1 ~ /^libasan\.so/ { print $3; exit }'
}
