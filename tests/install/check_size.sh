#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Strips a copy of the library and checks its size against the budget of firmware builds.
# Usage: check_size.sh LIBRARY STRIP LIMIT_BYTES
set -euo pipefail
lib=$1 strip=$2 limit=$3
copy=$(mktemp "${TMPDIR:-/tmp}/orvo-size.XXXXXX")
trap 'rm -f "$copy"' EXIT
"$strip" -o "$copy" "$lib"
size=$(stat -c %s "$copy")
echo "$(basename "$lib") stripped: $size bytes (budget $limit bytes, $((limit - size)) to spare)"
((size <= limit))
