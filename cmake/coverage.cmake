# SPDX-License-Identifier: ISC
# cmake -DBUILD_DIR=... -P coverage.cmake                       removes the counts of earlier runs
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DGCOVR=... -P ...      prints lines and branches per file
#
# gcovr reads the counts; branches that gcc generates for exceptions or that lie on no line of code
# are left out. The table shows covered/total and the percentage for each file of src/.
if(NOT GCOVR)
  file(GLOB_RECURSE counts ${BUILD_DIR}/*.gcda)
  if(counts)
    file(REMOVE ${counts})
  endif()
  return()
endif()

set(summary ${BUILD_DIR}/coverage-summary.json)
execute_process(
  COMMAND ${GCOVR} --root ${SOURCE_DIR} --filter ${SOURCE_DIR}/src/ --object-directory ${BUILD_DIR}
          --exclude-unreachable-branches --exclude-throw-branches --json-summary-pretty --output ${summary}
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gcovr failed")
endif()
file(READ ${summary} json)

function(right text width out)
  string(LENGTH "${text}" len)
  math(EXPR pad "${width} - ${len}")
  if(pad GREATER 0)
    string(REPEAT " " ${pad} spaces)
    set(text "${spaces}${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(cell covered total out)
  if(total EQUAL 0)
    right("-" 18 text)
    set(${out} "${text}" PARENT_SCOPE)
    return()
  endif()
  math(EXPR tenths "(${covered} * 1000 + ${total} / 2) / ${total}")
  math(EXPR whole "${tenths} / 10")
  math(EXPR frac "${tenths} % 10")
  right("${covered}/${total} ${whole}.${frac}%" 18 text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(line name lines branches)
  string(LENGTH "${name}" len)
  math(EXPR pad "22 - ${len}")
  string(REPEAT " " ${pad} spaces)
  message("${name}${spaces}${lines}${branches}")
endfunction()

function(row name lc lt bc bt)
  cell(${lc} ${lt} lines)
  cell(${bc} ${bt} branches)
  line("${name}" "${lines}" "${branches}")
endfunction()

right("lines" 18 lines)
right("branches" 18 branches)
line("file" "${lines}" "${branches}")
string(JSON files LENGTH "${json}" files)
math(EXPR last "${files} - 1")
foreach(i RANGE ${last})
  string(JSON name GET "${json}" files ${i} filename)
  string(JSON lc GET "${json}" files ${i} line_covered)
  string(JSON lt GET "${json}" files ${i} line_total)
  string(JSON bc GET "${json}" files ${i} branch_covered)
  string(JSON bt GET "${json}" files ${i} branch_total)
  row("${name}" ${lc} ${lt} ${bc} ${bt})
endforeach()
string(JSON lc GET "${json}" line_covered)
string(JSON lt GET "${json}" line_total)
string(JSON bc GET "${json}" branch_covered)
string(JSON bt GET "${json}" branch_total)
row("total" ${lc} ${lt} ${bc} ${bt})
