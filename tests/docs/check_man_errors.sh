#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The manual pages' ERRORS sections list exactly the error numbers of the guide's table of what each
# operation returns when it fails, and their RETURN VALUES sections name every operation of it;
# every page of section 3 has the sections of a library page.
# An error number belongs to the operations named with .Fn ahead of the list that holds it
# (".Fn usock fails when:" then ".It Bq Er EINVAL"); in the table, to the operations of its row.
# Usage: check_man_errors.sh GUIDE PAGE...
set -euo pipefail

guide=$1
shift
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvo-man-errors.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The guide's table: its rows under the heading "What each operation returns when it fails". Each
# row's first cell names operations in backticks; an error number is a backticked E... name,
# perhaps negated (-ETIMEDOUT), anywhere in the row.
awk -v pairs="$tmp/guide_pairs" -v ops="$tmp/guide_ops" '
	/^## / { table = $0 ~ /What each operation returns when it fails/ }
	table && /^\|/ {
		split($0, cell, "|")
		n = 0
		rest = cell[2]
		while (match(rest, /`[a-z_]+`/)) {
			op[++n] = substr(rest, RSTART + 1, RLENGTH - 2)
			rest = substr(rest, RSTART + RLENGTH)
		}
		for (i = 1; i <= n; i++)
			print op[i] > ops
		rest = $0
		while (match(rest, /`-?E[A-Z0-9]+`/)) {
			e = substr(rest, RSTART + 1, RLENGTH - 2)
			sub(/^-/, "", e)
			for (i = 1; i <= n; i++)
				print op[i], e > pairs
			rest = substr(rest, RSTART + RLENGTH)
		}
	}
' "$guide"
[[ -s $tmp/guide_ops ]] || { echo "FAIL: no table of failures found in $guide"; exit 1; }
touch "$tmp/guide_pairs"

# The pages: in ERRORS, the .Fn lines outside a list name the operations the next list is about;
# in RETURN VALUES, every .Fn counts as described there.
awk -v pairs="$tmp/page_pairs" -v ops="$tmp/page_ops" '
	FNR == 1 { section = ""; depth = 0; subjects = ""; closed = 1 }
	/^\.Sh / { section = substr($0, 5); next }
	section == "RETURN VALUES" && /^\.Fn / { print $2 > ops }
	section != "ERRORS" { next }
	/^\.Bl/ { depth++ }
	/^\.El/ { if (--depth == 0) closed = 1 }
	depth == 0 && /^\.Fn / {
		if (closed)
			subjects = ""
		closed = 0
		subjects = subjects " " $2
	}
	/^\./ {
		for (i = 1; i < NF; i++) {
			if ($i != "Er")
				continue
			if (subjects == "")
				printf "%s:%d: %s is not under an operation named with .Fn\n", FILENAME, FNR, $(i + 1) > "/dev/stderr"
			n = split(subjects, s, " ")
			for (j = 1; j <= n; j++)
				print s[j], $(i + 1) > pairs
		}
	}
' "$@"
touch "$tmp/page_pairs" "$tmp/page_ops"

failed=0
# Every page of section 3 has the sections these checks read, and an example.
for page in "$@"; do
	[[ $page == *.3 ]] || continue
	for section in NAME LIBRARY SYNOPSIS DESCRIPTION "RETURN VALUES" EXAMPLES ERRORS "SEE ALSO"; do
		grep -qx "\.Sh $section" "$page" || { echo "FAIL: $page has no $section section"; failed=1; }
	done
done
sort -u -o "$tmp/guide_pairs" "$tmp/guide_pairs"
sort -u -o "$tmp/page_pairs" "$tmp/page_pairs"
sort -u -o "$tmp/guide_ops" "$tmp/guide_ops"
sort -u -o "$tmp/page_ops" "$tmp/page_ops"
while read -r op e; do
	echo "FAIL: the guide gives $e for $op; no page lists it under ERRORS"
	failed=1
done < <(comm -23 "$tmp/guide_pairs" "$tmp/page_pairs")
while read -r op e; do
	echo "FAIL: a page lists $e for $op under ERRORS; the guide's table does not"
	failed=1
done < <(comm -13 "$tmp/guide_pairs" "$tmp/page_pairs")
while read -r op; do
	echo "FAIL: the guide's table has $op; no page names it under RETURN VALUES"
	failed=1
done < <(comm -23 "$tmp/guide_ops" "$tmp/page_ops")
((failed)) ||
	echo "ok: $(wc -l <"$tmp/guide_pairs") error numbers of $(wc -l <"$tmp/guide_ops") operations, the same in the guide and the pages"
exit $failed
