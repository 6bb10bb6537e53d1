#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Compiles every C and C++ code block of the documents, as a reader would paste them:
#   - a block marked <!-- compiled and linked as a program --> is built alone, linked with
#     liborvo.so.0 and its list component, and run (standard input /dev/null, 10 s at most, then
#     SIGKILL: a running loop takes SIGTERM as a wake-up only);
#   - a block marked <!-- compiled inside: void f(PARAMETERS) --> is statements: it becomes the
#     body of that function, whose parameters stand for what the text around the block names;
#   - every other block is file scope: the document's file-scope blocks and functions, in their
#     order, are one translation unit, with the document's prelude (what the text leaves out)
#     included after its first block, which brings the headers;
#   - a C++ block (```cpp) is a translation unit of its own, compiled, or built and run when marked
#     as a program; flags -std=c++20 -pedantic -Wall -Wextra -Wshadow -Werror -fno-exceptions
#     -fno-rtti, as the strictest users of <orvo/orvo.hpp> build.
# A manual page (DOC ending in .1 to .9) is read the same way: its code blocks are the literal
# displays (.Bd -literal ... .Ed) of its EXAMPLES section that follow a mark, with roff's escapes
# \e and \& undone. The marks are roff comments: .\" compiled (file scope), .\" compiled inside:
# void f(PARAMETERS), .\" compiled and linked as a program, each of them begun with C++ for a C++
# block (.\" C++: compiled and linked as a program). Displays without a mark (a shell command, a
# CMake line) are left alone; a page without a marked block fails.
# Errors point at the document's own lines (#line). C flags: -std=c11 -pedantic -Wall -Wextra -Werror.
# KEEP=1 keeps the generated sources in their temporary directory.
# Usage: check_code_blocks.sh CC CXX INCLUDE_DIR:... LIBORVO LIST_ARCHIVE DOC[=PRELUDE]...
set -euo pipefail

cc=$1 cxx=$2 includes=$3 liborvo=$4 list_archive=$5
shift 5
tmp=$(mktemp -d "${TMPDIR:-/tmp}/orvo-docs.XXXXXX")
trap '[[ -n ${KEEP:-} ]] || rm -rf "$tmp"' EXIT
cflags=(-std=c11 -pedantic -Wall -Wextra -Werror)
cxxflags=(-std=c++20 -pedantic -Wall -Wextra -Wshadow -Werror -fno-exceptions -fno-rtti)
IFS=: read -ra dirs <<<"$includes"
for d in "${dirs[@]}"; do
	cflags+=("-I$d")
	cxxflags+=("-I$d")
done
failed=0

for arg in "$@"; do
	doc=${arg%%=*} prelude=
	[[ $arg == *=* ]] && prelude=${arg#*=}
	name=$(basename "$doc" .md)
	mkdir -p "$tmp/$name"
	: >"$tmp/$name/unit.c"
	man=0
	[[ $doc =~ \.[1-9]$ ]] && man=1
	awk -v dir="$tmp/$name" -v doc="$doc" -v prelude="$prelude" -v man="$man" '
		function fence_open(line) {
			if (man)
				return examples && line ~ /^\.Bd -literal/ && last ~ /^<!-- compiled/
			return line ~ /^[ \t]*```(c|cpp)[ \t]*$/
		}
		function fence_close(line) { return man ? line ~ /^\.Ed/ : line ~ /^[ \t]*```[ \t]*$/ }
		BEGIN { unit = dir "/unit.c"; inside = 0; files = 0; bodies = 0; programs = 0; units = 0 }
		man && /^\.Sh / { examples = $0 ~ /^\.Sh EXAMPLES/ }
		man && !in_block && /^\.\\"/ {
			last = $0
			sub(/^\.\\" */, "", last)
			cxx_mark = sub(/^C\+\+[,:]? */, "", last)
			last = "<!-- " last " -->"
			next
		}
		!in_block && fence_open($0) {
			in_block = 1
			indent = $0
			sub(/```c.*/, "", indent)
			ext = $0 ~ /```cpp/ ? "cpp" : "c"
			if (man) {
				indent = ""
				ext = cxx_mark ? "cpp" : "c"
			}
			kind = "file"
			if (ext == "cpp") {
				kind = last ~ /<!-- compiled and linked as a program -->/ ? "program" : "unit"
			} else if (last ~ /<!-- compiled inside: .* -->/) {
				kind = "inside"
				head = last
				sub(/.*<!-- compiled inside: */, "", head)
				sub(/ *-->.*/, "", head)
				sub(/ f\(/, " block_at_line_" NR "(", head)
			} else if (last ~ /<!-- compiled and linked as a program -->/) {
				kind = "program"
			}
			out = unit
			if (kind == "program" || kind == "unit")
				out = dir "/" kind "_" NR "." ext
			if (kind == "inside") {
				print head > out
				print "{" > out
			}
			printf "#line %d \"%s\"\n", NR + 1, doc > out
			next
		}
		in_block && fence_close($0) {
			in_block = 0
			last = ""
			cxx_mark = 0
			if (kind == "inside") {
				print "}" > out
				bodies++
			} else if (kind == "program") {
				close(out)
				programs++
			} else if (kind == "unit") {
				close(out)
				units++
			} else {
				files++
			}
			if (kind == "file" && files == 1 && prelude != "")
				printf "#include \"%s\"\n", prelude > unit
			next
		}
		in_block {
			line = $0
			if (indent != "" && index(line, indent) == 1)
				line = substr(line, length(indent) + 1)
			if (man) {
				gsub(/\\&/, "", line)
				gsub(/\\e/, "\\", line)
			}
			print line > out
			next
		}
		/[^ \t]/ { last = $0 }
		END {
			printf "%d %d %d %d\n", files, bodies, programs, units > (dir "/counts")
		}
	' "$doc"
	read -r files bodies programs units <"$tmp/$name/counts"
	if ((man && files + bodies + programs + units == 0)); then
		echo "FAIL: $doc: no marked code block in its EXAMPLES section"
		failed=1
		continue
	fi
	what="$doc: C blocks at file scope $files, inside functions $bodies, whole programs $programs"
	((units)) && what="$what, C++ units $units"
	if ((files + bodies)) &&
		! "$cc" "${cflags[@]}" -Wno-unused-function -c "$tmp/$name/unit.c" -o "$tmp/$name/unit.o"; then
		echo "FAIL: $what: the blocks do not compile (above)"
		failed=1
		continue
	fi
	for unit in "$tmp/$name"/unit_*.cpp; do
		[[ -e $unit ]] || continue
		if ! "$cxx" "${cxxflags[@]}" -c "$unit" -o "${unit%.cpp}.o"; then
			echo "FAIL: $doc: the C++ block at line $(basename "$unit" .cpp | tr -dc 0-9) does not compile (above)"
			failed=1
		fi
	done
	for program in "$tmp/$name"/program_*.c "$tmp/$name"/program_*.cpp; do
		[[ -e $program ]] || continue
		exe=${program%.*}
		compiler=("$cc" "${cflags[@]}")
		[[ $program == *.cpp ]] && compiler=("$cxx" "${cxxflags[@]}")
		if ! "${compiler[@]}" "$program" "$liborvo" "$list_archive" \
			"-Wl,-rpath,$(dirname "$liborvo")" -o "$exe"; then
			echo "FAIL: $doc: the program at line $(basename "$exe" | tr -dc 0-9) does not build (above)"
			failed=1
		elif ! timeout -s KILL 10 "$exe" </dev/null >"$exe.out" 2>&1; then
			echo "FAIL: $doc: the program at line $(basename "$exe" | tr -dc 0-9) did not exit 0:"
			cat "$exe.out"
			failed=1
		fi
	done
	((failed)) || echo "ok: $what; all compile"
done
exit $failed
