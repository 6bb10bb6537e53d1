#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# After an install of the manual pages into a temporary prefix, `man -w NAME` with only that tree
# on MANPATH finds a page for every name the shared object exports (src/liborvo.map), and the page
# it finds, through its link, names NAME in its NAME section.
# Usage: check_man_install.sh BUILD_DIR LIBORVO_MAP MANDIR
set -euo pipefail

build=$1 map=$2 mandir=$3
if ! command -v man >/dev/null; then
	echo "SKIP: man is not installed (Debian: man-db)"
	# Under CI the machine is set up for every test: a skip for what it lacks is a failure there.
	[[ ${CI:-} == true ]] && exit 1
	exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvo-man.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --component man --prefix "$tmp" >/dev/null
export MANPATH=$tmp/$mandir

mapfile -t names < <(sed -n '/^global:/,/^local:/s/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map")
if ((${#names[@]} == 0)); then
	echo "FAIL: no exported names read from $map"
	exit 1
fi
failed=0
for name in "${names[@]}"; do
	if ! page=$(man -w "$name" 2>/dev/null); then
		echo "FAIL: man -w $name finds no page under $MANPATH"
		failed=1
	elif [[ $page != "$MANPATH"/* ]]; then
		echo "FAIL: man -w $name finds $page, outside the installed tree"
		failed=1
	elif ! sed -n '/^\.Sh NAME/,/^\.Sh /p' "$page" | grep -q "^\.Nm $name\( ,\)\?$"; then
		echo "FAIL: $page, found for $name, does not name it in its NAME section"
		failed=1
	fi
done
((failed)) || echo "ok: man -w finds a page for each of the ${#names[@]} exported names"
exit $failed
