#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Checks the binary interface of the shared object:
#   - its SONAME is liborvo.so.0;
#   - it needs the C library and nothing else (no C++ runtime): glibc's libc.so.6 or musl's libc.so;
#   - the dynamic symbols it defines are exactly the export list of the version script;
#   - its undefined symbols are the C library's plus the four safe_list_* calls the program supplies:
#     with glibc, symbols of a GLIBC_ version; with musl, which has no symbol versions, symbols that
#     the C library file given as fourth argument defines.
# Sanitizer builds need the sanitizer runtimes, so there only the SONAME and the export list count.
# Usage: check_abi.sh <liborvo.so.0> <liborvo.map> <sanitized: 0|1> [<musl's libc.so>]
set -euo pipefail

lib=$1 map=$2 sanitized=${3:-0} libc=${4:-}
failed=0
fail() {
	echo "FAIL: $*"
	failed=1
}

dynamic=$(readelf -d "$lib")

soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
[[ $soname == liborvo.so.0 ]] || fail "SONAME is '$soname', not liborvo.so.0"

needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic" | sort)
if [[ $sanitized == 1 ]]; then
	echo "sanitizer build: NEEDED ($(tr '\n' ' ' <<<"$needed")) and undefined symbols not checked"
elif [[ $needed == libc.so ]]; then
	[[ -n $libc ]] || fail "NEEDED is musl's libc.so: name the C library file to check symbols against"
elif [[ $needed != libc.so.6 ]]; then
	fail "NEEDED must be the C library alone (libc.so.6 or libc.so), found: $(tr '\n' ' ' <<<"$needed")"
fi

# The export list: the names between "global:" and "local:".
listed=$(sed -n '/global:/,/local:/p' "$map" | sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);.*/\1/p' | sort -u)
defined=$(nm -D --defined-only "$lib" | awk '$2 != "A" { sub(/@.*/, "", $3); print $3 }' | sort -u)

extra=$(comm -13 <(echo "$listed") <(echo "$defined"))
missing=$(comm -23 <(echo "$listed") <(echo "$defined"))
[[ -z $extra ]] || fail "defined but not in the export list: $(tr '\n' ' ' <<<"$extra")"
[[ -z $missing ]] || fail "in the export list but not defined (is a module still missing?): $(tr '\n' ' ' <<<"$missing")"

if [[ $sanitized != 1 ]]; then
	# Weak references the toolchain's start files leave in every shared object.
	toolchain='^(_ITM_deregisterTMCloneTable|_ITM_registerTMCloneTable|__gmon_start__)$'
	supplied='^(safe_list_add|safe_list_add_first|safe_list_del|safe_list_for_each)$'
	from_libc=
	if [[ $needed == libc.so && -n $libc ]]; then
		from_libc=$(nm -D --defined-only "$libc" | awk '{ print $3 }' | sort -u)
	fi
	while read -r type name; do
		case $name in
		*@GLIBC_[0-9]*) ;;
		*)
			if [[ -n $from_libc ]] && grep -qxF "$name" <<<"$from_libc"; then
				continue
			fi
			if [[ ! $name =~ $supplied && ! ($type == w && $name =~ $toolchain) ]]; then
				fail "undefined symbol from outside the C library: $name"
			fi
			;;
		esac
	done < <(nm -D --undefined-only "$lib" | awk '{ print $1, $2 }')
fi

if ((failed)); then
	exit 1
fi
deps="dependencies as expected"
[[ $sanitized != 1 ]] || deps="dependencies not checked"
echo "ABI of $lib: SONAME $soname, $(wc -l <<<"$defined") exported symbols as listed, $deps"
