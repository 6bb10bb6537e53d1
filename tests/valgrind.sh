#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# tests/valgrind.sh: the unit tests, the fuzz harnesses over their seed corpora, and a scaled-down
# soak (orvo-echo and orvo-run themselves under memcheck) once under valgrind memcheck. Not part of
# CI: it takes several minutes. Exits non-zero on any invalid access or leak valgrind reports.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/valgrind
logs=$build/logs
mkdir -p "$logs"
rm -f "$logs"/*.log
cmake --preset default -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --suppressions=$PWD/tests/valgrind.supp
	--errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect
	--child-silent-after-fork=yes --quiet)
status=0
step() { # what, command...
	local what=$1
	shift
	if "$@" >"$logs/$what.out" 2>&1; then
		printf '  ok    %s\n' "$what"
	else
		printf '  FAIL  %s (see %s)\n' "$what" "$logs/$what.out"
		status=1
	fi
}

# Left out: the cases that replace the allocator or lower the descriptor limit to watch the
# library's reaction, since under valgrind both belong to valgrind.
exclude='Heap.*:*WithoutDescriptorsLeft*:*DeleteClosesTheEpollDescriptor*:*UsesATemporaryBlock*'
echo "unit tests under memcheck:"
for t in "$build"/tests/test_*; do
	[[ -x $t ]] || continue
	step "$(basename "$t")" "${vg[@]}" --log-file="$logs/$(basename "$t").%p.log" "$t" --gtest_filter="-$exclude"
done

# The harnesses again, built with the plain compiler and a small driver instead of libFuzzer.
echo "fuzz seed corpora under memcheck:"
flags=(-std=c++20 -O1 -g -Iinclude -I"$build/include" -Isrc -Ifuzz -Wall -Wextra)
lib=(-fno-exceptions -fno-rtti)
objs=$build/replay
mkdir -p "$objs"
for m in uloop_timeout uloop ustream runqueue safe_list; do
	g++ "${flags[@]}" "${lib[@]}" -c "src/$m.cpp" -o "$objs/$m.o"
done
g++ "${flags[@]}" -c fuzz/replay.cpp -o "$objs/replay.o"
declare -A modules=([ustream]="ustream uloop_timeout" [uloop]="uloop uloop_timeout"
	[runqueue]="runqueue uloop uloop_timeout safe_list")
for h in ustream uloop runqueue; do
	o=()
	for m in ${modules[$h]}; do o+=("$objs/$m.o"); done
	g++ "${flags[@]}" fuzz/fuzz_$h.cpp "$objs/replay.o" "${o[@]}" -o "$objs/replay_$h"
	step "fuzz_$h" "${vg[@]}" --log-file="$logs/fuzz_$h.%p.log" "$objs/replay_$h" "fuzz/corpus/$h"
done

# The daemons run under memcheck through small wrappers; the load is scaled to valgrind's pace.
echo "soak under memcheck (50 connections x 256 KiB, 100 children):"
for d in orvo-echo orvo-run; do
	cat >"$build/vg-$d" <<WRAP
#!/bin/sh
exec valgrind ${vg[*]} --log-file=$PWD/$logs/$d.%p.log $PWD/$build/examples/$d "\$@"
WRAP
	chmod +x "$build/vg-$d"
done
step soak "$build/tests/soak/soak" "$build/vg-orvo-echo" "$build/vg-orvo-run" --connections 50 \
	--bytes 262144 --children 100 --no-memory-check

# Every error valgrind found, in any process, is in its log.
errors=$(cat "$logs"/*.log 2>/dev/null | grep -cE '^==[0-9]+== (Invalid|Conditional|Syscall param|Mismatched|Source and destination)|definitely lost: [1-9]|indirectly lost: [1-9]' || true)
echo "valgrind reports: $errors"
[[ $errors == 0 ]] || status=1
exit "$status"
