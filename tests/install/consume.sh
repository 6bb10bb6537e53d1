#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs liborvo into a temporary prefix, moves the installed tree elsewhere (so that nothing may
# point at the place it was installed to), and uses it as a new user would:
#   - the uninstall target removes what the install wrote, and nothing else;
#   - the layout: liborvo.so.VERSION as the real file, liborvo.so.0 and liborvo.so as links, every
#     public header and <orvo/version.h> under include/orvo, the library stripped when asked;
#   - a C program built with `cc` and `pkg-config orvo` alone, with orvo's list component and with
#     its own, and once more with the older `orvo-safe-list` name;
#   - the CMake package's version rule: the same minor version only;
#   - a CMake project (C and C++ enabled) with find_package(orvo) and orvo::orvo alone, both forms;
#   - each program runs, and needs liborvo.so.0 and the C library only (linked --no-as-needed).
# Usage: consume.sh BUILD_DIR C_COMPILER CXX_COMPILER LIBDIR VERSION STRIPPED(0|1) HEADER...
# A cross build also sets ORVO_C_FLAGS (its compiler's flags), ORVO_TOOLCHAIN_FILE and
# ORVO_EMULATOR (the command that runs its programs here).
set -euo pipefail

build=$1 cc=$2 cxx=$3 libdir=$4 version=$5 stripped=$6
shift 6
headers=("$@")
read -ra cflags <<<"${ORVO_C_FLAGS:-}"
read -ra emulator <<<"${ORVO_EMULATOR:-}"
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvo-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() {
	echo "FAIL: $*"
	failed=1
}
ok() { echo "ok: $*"; }
check() { # what holds, what is wrong otherwise, then the command that tells
	local good=$1 bad=$2
	shift 2
	if "$@"; then ok "$good"; else fail "$bad"; fi
}

if ! command -v pkg-config >/dev/null; then
	echo "pkg-config is not installed (Debian: apt-get install pkg-config); skipping"
	# Under CI the machine is set up for every test: a skip for what it lacks is a failure there.
	[[ ${CI:-} == true ]] && exit 1
	exit 77
fi

# The uninstall target takes back every file an install wrote and our own directories (include/orvo,
# lib/cmake/orvo), and leaves what was there before; shared directories such as lib/pkgconfig stay.
mkdir -p "$tmp/installed/include"
touch "$tmp/installed/include/other.h"
cmake --install "$build" --prefix "$tmp/installed" >"$tmp/install.log"
cmake --build "$build" --target uninstall >"$tmp/uninstall.log"
left=$(cd "$tmp/installed" && find . \( ! -type d -o -name orvo \) ! -path ./include/other.h -printf '%p ')
check "uninstall removes every installed file" "uninstall left: $left" test -z "$left"
check "uninstall leaves others' files" "uninstall removed include/other.h" test -f "$tmp/installed/include/other.h"
rm -r "$tmp/installed"

cmake --install "$build" --prefix "$tmp/installed" >"$tmp/install.log"
mv "$tmp/installed" "$tmp/moved"
prefix=$tmp/moved
lib=$prefix/$libdir

# The library as Debian-style packages ship one.
real=liborvo.so.$version
if [[ -f $lib/$real && ! -L $lib/$real && $(readlink "$lib/liborvo.so.0") == "$real" &&
	$(readlink -f "$lib/liborvo.so") == "$lib/$real" ]]; then
	ok "$real, liborvo.so.0 -> $real, liborvo.so -> liborvo.so.0"
else
	fail "library files: $(find "$lib" -name 'liborvo.so*' -printf '%f %l; ')"
fi
soname=$(readelf -d "$lib/$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
check "SONAME $soname" "SONAME is '$soname'" test "$soname" = liborvo.so.0
if [[ $stripped == 1 ]]; then
	if [[ $(readelf -S "$lib/$real") == *.symtab* ]]; then
		fail "$real was installed with its symbol table (not stripped)"
	else
		ok "installed stripped, $(stat -c %s "$lib/$real") bytes"
	fi
fi
for h in "${headers[@]}" version.h; do
	[[ -f $prefix/include/orvo/$h ]] || fail "header orvo/$h not installed"
done

# What a C program of this toolchain needs with no library at all: the C library.
echo 'int main(void) { return 0; }' >"$tmp/empty.c"
"$cc" "${cflags[@]}" "$tmp/empty.c" -Wl,--no-as-needed -o "$tmp/empty"
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' '; }
expected_needed=$( (
	echo liborvo.so.0
	readelf -d "$tmp/empty" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
) | sort | tr '\n' ' ')

# Runs a program built against the moved tree; checks what it needs and what it prints.
check_program() { # name, path, text its output must contain
	local name=$1 program=$2 want=$3 out
	local got
	got=$(needed "$program")
	if [[ $got == "$expected_needed" ]]; then
		ok "$name needs $got"
	else
		fail "$name needs '$got', expected '$expected_needed'"
	fi
	if out=$(LD_LIBRARY_PATH=$lib timeout 20 "${emulator[@]}" "$program" 2>&1) && grep -q -- "$want" <<<"$out"; then
		ok "$name runs: $(tr '\n' ' ' <<<"$out")"
	else
		fail "$name: '$out' (expected '$want')"
	fi
}

# pkg-config alone, with only the moved tree's entries in view.
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
unset PKG_CONFIG_PATH PKG_CONFIG_SYSROOT_DIR
pc_version=$(pkg-config --modversion orvo)
check "pkg-config orvo: version $pc_version" "pkg-config orvo says version '$pc_version'" \
	test "$pc_version" = "$version"
for var in libdir=$lib includedir=$prefix/include; do
	dir=$(pkg-config --variable="${var%%=*}" orvo)
	check "pkg-config orvo: ${var%%=*} $dir" "pkg-config orvo: ${var%%=*} $dir is not ${var#*=}" \
		test "$(realpath -m "$dir")" = "${var#*=}"
done
strict=(-std=c11 -pedantic -Wall -Wextra -Werror "-Wl,--no-as-needed")
pc_build() { # name, output it must print, program, then the cc arguments
	local name=$1 want=$2 program=$tmp/$3
	shift 3
	if "$cc" "${cflags[@]}" "${strict[@]}" "$@" -o "$program"; then
		check_program "$name" "$program" "$want"
	else
		fail "$name: does not build"
	fi
}
read -ra orvo_flags <<<"$(pkg-config --cflags --libs orvo)"
read -ra old_name_flags <<<"$(pkg-config --cflags --libs orvo-safe-list)"
# Only <orvo/...> resolves to ours: a bare <ulog.h> or <version.h> stays another library's.
read -ra orvo_cflags <<<"$(pkg-config --cflags orvo)"
for h in ulog.h version.h; do
	echo "#include <$h>" >"$tmp/bare.c"
	if "$cc" "${cflags[@]}" -fsyntax-only "${orvo_cflags[@]}" "$tmp/bare.c" 2>/dev/null &&
		"$cc" "${cflags[@]}" -E "${orvo_cflags[@]}" "$tmp/bare.c" | grep -qF "/orvo/$h\""; then
		fail "pkg-config orvo puts our $h on the include path as <$h>"
	else
		ok "pkg-config orvo: <$h> is not ours, <orvo/$h> is"
	fi
done
pc_build "cc + pkg-config orvo" "liborvo $version" pc-consumer "$here/consumer.c" "${orvo_flags[@]}"
pc_build "cc + pkg-config orvo, own list calls" "own list: [1-9]" pc-own-list -DOWN_LIST \
	"$here/consumer.c" "$here/own_list.c" "${orvo_flags[@]}"
pc_build "cc + pkg-config orvo-safe-list" "liborvo $version" pc-old-name "$here/consumer.c" \
	"${old_name_flags[@]}"

# The CMake package's version rule: with major version 0 a minor release may change the interface,
# so a request is met by the same minor version only (the patch may be newer).
IFS=. read -r major minor patch <<<"$version"
cat >"$tmp/version-rule.cmake" <<EOF_CMAKE
string(REPLACE "." ";" parts "\${PACKAGE_FIND_VERSION}")
list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
include("$lib/cmake/orvo/orvoConfigVersion.cmake")
message("\${PACKAGE_VERSION_COMPATIBLE}")
EOF_CMAKE
requests=("$major.$minor=TRUE" "$major.$minor.0=TRUE" "$major.$((minor + 1))=FALSE"
	"$((major + 1)).$minor=FALSE" "$major.$minor.$((patch + 1))=FALSE")
# An older minor of the same major: what SameMajorVersion would wrongly take.
((minor == 0)) || requests+=("$major.$((minor - 1))=FALSE")
for request in "${requests[@]}"; do
	answer=$(cmake -DPACKAGE_FIND_VERSION="${request%=*}" -P "$tmp/version-rule.cmake" 2>&1)
	check "find_package(orvo ${request%=*}) against $version: $answer" \
		"find_package(orvo ${request%=*}) against $version: '$answer', expected ${request#*=}" \
		test "$answer" = "${request#*=}"
done

# find_package(orvo) and orvo::orvo alone.
cmake_cross=()
if [[ -n ${ORVO_TOOLCHAIN_FILE:-} ]]; then
	cmake_cross=(-DCMAKE_TOOLCHAIN_FILE="$ORVO_TOOLCHAIN_FILE" -DCMAKE_FIND_ROOT_PATH="$prefix")
fi
if cmake -S "$here/consumer" -B "$tmp/cmake" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
	"${cmake_cross[@]}" \
	-DCMAKE_PREFIX_PATH="$prefix" -DORVO_EXPECTED_VERSION="$version" >"$tmp/cmake.log" 2>&1 &&
	cmake --build "$tmp/cmake" >>"$tmp/cmake.log" 2>&1; then
	check_program "CMake orvo::orvo" "$tmp/cmake/consumer" "liborvo $version"
	check_program "CMake orvo::orvo, own list calls" "$tmp/cmake/consumer-own-list" "own list: [1-9]"
else
	fail "the CMake consumer did not build:"
	cat "$tmp/cmake.log"
fi

exit $failed
