#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Compiles each snippet on its own and expects what its "// expect:" line says: a compile error
# whose messages hold that text, or, for "nothing: ...", no error at all. A handler that a C++
# wrapper would never call (misspelt, private without friendship, of another signature) must not
# compile, and the error must name the signature wanted.
# Usage: check.sh CXX [FLAG...] -- SNIPPET...
set -uo pipefail

cxx=$1
shift
flags=()
while [[ $# -gt 0 && $1 != -- ]]; do
	flags+=("$1")
	shift
done
shift
failed=0
for snippet in "$@"; do
	name=$(basename "$snippet" .cpp)
	want=$(sed -n 's|^// expect: ||p' "$snippet" | head -n 1)
	if [[ -z $want ]]; then
		echo "FAIL: $name has no '// expect:' line"
		failed=1
	elif out=$("$cxx" -std=c++20 -fsyntax-only "${flags[@]}" "$snippet" 2>&1); then
		if [[ $want == nothing:* ]]; then
			echo "ok: $name compiles"
		else
			echo "FAIL: $name compiled, but should fail with: $want"
			failed=1
		fi
	elif [[ $want == nothing:* ]]; then
		echo "FAIL: $name should compile:"
		head -n 20 <<<"$out"
		failed=1
	elif grep -qF -- "$want" <<<"$out"; then
		echo "ok: $name rejected with: $want"
	else
		echo "FAIL: $name rejected, but no message says: $want"
		grep -m 5 'error' <<<"$out"
		failed=1
	fi
done
exit "$failed"
