#!/usr/bin/env bats
# The fault-injection library itself, on the small program faultprobe, which
# makes the calls named by its arguments and prints each result.

load ../lib/common
load faults

setup() {
	common_setup
}

teardown() {
	common_teardown
}

# Runs faultprobe under FAULT_LIST and compares its output, lines joined with "; ".
check_row() {
	local faults=$1 ops=$2 want=$3
	local got
	# shellcheck disable=SC2086
	got=$(with_faults "$faults" "$FAULTPROBE" $ops | paste -sd ';' | sed 's/;/; /g')
	if [ "$got" != "$want" ]; then
		echo "FAULTS=$faults faultprobe $ops"
		echo "  want: $want"
		echo "  got:  $got"
		return 1
	fi
}

@test "each kind of fault hits the call and the count it names" {
	each_row check_row <<-'EOF'
	write:EIO:2|write write write|write 10; write -1 EIO; write 10
	write:5:1|write|write -1 EIO
	write:short:1|write write|write 5; write 10
	read:short:1+|read read|read 5; read 5
	read:ENOSPC:1|read|read -1 ENOSPC
	copy_file_range:short:1|copy_file_range copy_file_range|copy_file_range 5; copy_file_range 10
	copy_file_range:EDQUOT:2|copy_file_range copy_file_range|copy_file_range 10; copy_file_range -1 EDQUOT
	ficlone:ENOSPC:1,ioctl:EIO:1+|ficlone|ficlone -1 ENOSPC
	open:EACCES:2+|open open open|open 0; open -1 EACCES; open -1 EACCES
	open:EMFILE:1|creat creat|creat -1 EMFILE; creat 0; mode 640
	openat2:ENOSYS:1|openat2 openat2|openat2 -1 ENOSYS; openat2 0
	openat2:EPERM:1+@null|open openat2 syscall|open 0; openat2 -1 EPERM; syscall 0
	statx:ENOENT:1,stat:EIO:1|statx stat statx|statx -1 ENOENT; stat -1 EIO; statx 0
	fstat:EBADF:1|fstat|fstat -1 EBADF
	lseek:ESPIPE:1|lseek|lseek -1 ESPIPE
	mmap:ENOMEM:1|mmap mmap|mmap -1 ENOMEM; mmap 0
	fchown:EPERM:1|fchown fchown|fchown -1 EPERM; fchown 0
	signal:EINVAL:1|signal|signal -1 EINVAL
	sigwait:=15:1|sigwait|sigwait 15
	sigwait:EINVAL:1|sigwait|sigwait -1 EINVAL
	sigwaitinfo:=7:1|sigwaitinfo|sigwaitinfo 7
	sigwaitinfo:EINTR:1|sigwaitinfo sigwaitinfo|sigwaitinfo -1 EINTR; sigwaitinfo 10
	getrandom:short:1|getrandom getrandom|getrandom 8; getrandom 16
	getrandom:ENOSYS:1|getrandom|getrandom -1 ENOSYS
	fork:EAGAIN:1|fork fork|fork -1 EAGAIN; child-write 10; fork 0
	write:EIO:1,write:short:2|write write write|write -1 EIO; write 5; write 10
	read:EIO:1@/dev/null,write:EIO:2@/dev/null|read write write write|read 10; write 10; write -1 EIO; write 10
	write:EIO:1@/dev/null,write:short:2@/dev/null|write write write|write -1 EIO; write 5; write 10
	write:EIO:1+@/dev/null|reuse write|reuse 10; write -1 EIO
	write:short:1+@null,open:EACCES:1@zero|write read write|write 5; read -1 EBADF; write 5
	pipe2:EMFILE:1|pipe pipe|pipe -1 EMFILE; pipe 0; fcntl 0; fcntl 0
	fcntl:EBADF:2@(pipe),write:EIO:1@(pipe)|write pipe|write 10; pipe 0; fcntl 0; fcntl -1 EBADF
	|write read|write 10; read 10
	EOF
}

@test "a forked child goes on from its parent's counts, unless FAULTS_PID=first" {
	run with_faults write:EIO:2 "$FAULTPROBE" write fork
	[ "$status" -eq 0 ]
	[ "${lines[1]}" = "child-write -1 EIO" ]

	FAULTS_PID=first run with_faults write:EIO:2 "$FAULTPROBE" write fork
	[ "$status" -eq 0 ]
	[ "${lines[1]}" = "child-write 10" ]
}

@test "a program started by exec runs without faults and without the library" {
	run with_faults write:EIO:1+ "$FAULTPROBE" exec
	[ "$status" -eq 0 ]
	[ "$output" = "exec FAULTS=unset LD_PRELOAD=unset" ]

	FAULTS_EXEC=keep run with_faults stat:EIO:1 "$FAULTPROBE" exec
	[ "$status" -eq 0 ]
	[[ "$output" == "exec FAULTS=stat:EIO:1 LD_PRELOAD="*"$FAULTLIB" ]]
}

@test "FAULTS_LOG records each fault injected, FAULTS_TRACE every call counted" {
	FAULTS_LOG=$TMP/log FAULTS_TRACE=$TMP/trace run with_faults write:EIO:2+ "$FAULTPROBE" write write stat
	[ "$status" -eq 0 ]
	run cut -d' ' -f2- "$TMP/log"
	[ "$output" = "write #2 EIO" ]
	# The probe opens /dev/null and closes it around each write.
	run cut -d' ' -f2- "$TMP/trace"
	[ "$(echo $output)" = "open #1 write #1 close #1 open #2 write #2 close #2 stat #1" ]
}

@test "a FAULTS that cannot be parsed stops the program before it starts" {
	local faults
	for faults in bogus:EIO:1 write:EBOGUS:1 write:EIO:0 write:EIO:x write:EIO \
		stat:short:1 mmap:=1:1 write:EIO:1,; do
		run with_faults "$faults" "$FAULTPROBE" write
		if [ "$faults" = "write:EIO:1," ]; then
			# An empty entry is nothing.
			[ "$status" -eq 0 ] && [ "$output" = "write -1 EIO" ] || { echo "$faults: $output"; return 1; }
			continue
		fi
		[ "$status" -eq 125 ] || { echo "$faults: status $status"; return 1; }
		[[ "$output" == "faultinject: "*": $faults" ]] || { echo "$faults: $output"; return 1; }
	done
}
