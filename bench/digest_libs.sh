#!/usr/bin/env bash
# Compares the two maintained digest libraries of Debian for install's -h:
# libmd and libcrypto, each linked statically. For each it prints the
# sha256 throughput over 256 MiB in memory, beside sha256sum on a file of
# the same size (from the page cache), and the start-up time of a program
# that links it but does not call it, beside the same program without any
# digest library (1000 starts, best of $RUNS rounds, measured in turns).
# libcrypto is also linked as install links it, its processor probe taken
# out of start-up and run before the first digest ("deferred").
#
# usage: bench/digest_libs.sh        (needs libmd-dev and libssl-dev)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
runs=${RUNS:-3}
# shellcheck source=bench/lib.sh
. "$here/lib.sh"
work=$(mktemp -d "${BENCH_TMPDIR:-/tmp}/digest-libs.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

cc -O2 -o spawn "$here/spawn.c"
cc -O2 -o none "$here/digest_probe.c"
cc -O2 -DUSE_LIBMD -o libmd "$here/digest_probe.c" -Wl,-Bstatic -lmd -Wl,-Bdynamic
cc -O2 -DUSE_LIBCRYPTO -o libcrypto "$here/digest_probe.c" -Wl,-Bstatic -lcrypto -Wl,-Bdynamic
ar x "$(cc -print-file-name=libcrypto.a)" libcrypto-lib-x86_64cpuid.o
objcopy --remove-section=.init libcrypto-lib-x86_64cpuid.o probe.o
cc -O2 -DUSE_LIBCRYPTO -DDEFERRED_CPU_PROBE -o deferred "$here/digest_probe.c" probe.o \
	-Wl,-Bstatic -lcrypto -Wl,-Bdynamic

head -c 268435456 /dev/zero >big
cat big >/dev/null
sum_mibs= md_mibs= crypto_mibs=
none_us= md_us= crypto_us= deferred_us= deferred_mibs=
for ((round = 0; round < runs; round++)); do
	start=$(date +%s%N)
	sha256sum big >/dev/null
	end=$(date +%s%N)
	sum_mibs=$(max "$(awk -v d=$((end - start)) 'BEGIN { printf "%.0f", 256 / (d / 1e9) }')" "$sum_mibs")
	md_mibs=$(max "$(./libmd x | cut -d' ' -f1)" "$md_mibs")
	crypto_mibs=$(max "$(./libcrypto x | cut -d' ' -f1)" "$crypto_mibs")
	deferred_mibs=$(max "$(./deferred x | cut -d' ' -f1)" "$deferred_mibs")
	none_us=$(min "$(./spawn 1000 ./none)" "$none_us")
	md_us=$(min "$(./spawn 1000 ./libmd)" "$md_us")
	crypto_us=$(min "$(./spawn 1000 ./libcrypto)" "$crypto_us")
	deferred_us=$(min "$(./spawn 1000 ./deferred)" "$deferred_us")
done

printf 'sha256 throughput     sha256sum %6s MiB/s   libmd %6s MiB/s   libcrypto %6s MiB/s   deferred %6s MiB/s\n' \
	"$sum_mibs" "$md_mibs" "$crypto_mibs" "$deferred_mibs"
printf 'start-up, unused      none %8.1f us       libmd %8.1f us   libcrypto %8.1f us   deferred %8.1f us\n' \
	"$none_us" "$md_us" "$crypto_us" "$deferred_us"
printf 'program size          none %8d B        libmd %8d B    libcrypto %8d B    deferred %8d B\n' \
	"$(stat -c %s none)" "$(stat -c %s libmd)" "$(stat -c %s libcrypto)" "$(stat -c %s deferred)"
