# SPDX-License-Identifier: MIT
# The folders' order, held to account. Run with cmake -P and one of:
#
#   -DMODE=probe -DCOMPILER=c++ -DINCLUDES=a|b -DHEADER=x/y.h -DEXPECT=refused|accepted -DWORK=dir
#     compiles a source that only includes HEADER, with a folder library's
#     own include path (INCLUDES, |-separated). "refused" holds when the
#     compiler stops because that very header is not there; any other
#     failure, or a success, fails the check. "accepted" holds when it
#     compiles, which shows that a refusal is the include path's doing.
#   -DMODE=scan -DSOURCE=dir -DFOLDERS=a|b
#     fails on an include line of those folders that climbs out with "..",
#     the one way round the include path.
#   -DMODE=reach -DSOURCE=dir -DREFUSED=a|b
#     fails on an include line of a source or header in dir (pack/) that
#     names one of the folders REFUSED (files|locks|index|records): the top
#     layer reaches the library only through isam/, whose headers include
#     the folders below, so the include path cannot refuse it. The build
#     runs this before it compiles the top layer.
#   -DMODE=plant -DWORK=dir -DREFUSED=a|b
#     proves the reach check can fail: plants pack-like sources in WORK, one
#     per refused include line, each of which the check must refuse by file
#     and line, and one of allowed lines it must accept.
cmake_minimum_required(VERSION 3.20)

# The reach check's pattern for the folders in the |-separated list: an
# include of "folder/..." or <folder/...>, also as "./folder/...".
function(reach_pattern refused out)
  set(${out} "^[ \t]*#[ \t]*include[ \t]*[\"<](\\./)*(${refused})/" PARENT_SCOPE)
endfunction()

if(MODE STREQUAL "reach")
  reach_pattern("${REFUSED}" pattern)
  file(GLOB files ${SOURCE}/*.h ${SOURCE}/*.cpp)
  if(NOT files)
    message(FATAL_ERROR "no sources or headers in ${SOURCE}")
  endif()
  set(found "")
  foreach(f ${files})
    file(STRINGS ${f} lines REGEX "${pattern}")
    foreach(line ${lines})
      string(APPEND found "\n  ${f}: ${line}")
    endforeach()
  endforeach()
  if(found)
    string(REPLACE "|" "/, " named "${REFUSED}")
    message(FATAL_ERROR "the top layer includes ${named}/ (it reaches the library only through isam/):${found}")
  endif()
  return()
endif()

if(MODE STREQUAL "plant")
  string(REPLACE "|" ";" folders "${REFUSED}")
  list(GET folders 0 first)
  list(GET folders -1 last)
  # Lines the check lets through: the top layer's own, isam/'s, platform/'s,
  # the standard library's, and a folder named in a comment or a macro.
  set(allowed
    "#include \"isam/library.h\""
    "#include <cstdint>"
    "#include \"pack/board.h\""
    "#include \"platform/dos.h\""
    "// the node pool (${first}/pool.h) is read through isam/"
    "#define WHERE \"${last}/\"")
  set(refused)
  foreach(folder ${folders})
    list(APPEND refused "#include \"${folder}/x.h\"")
  endforeach()
  list(APPEND refused
    "  #  include <${first}/x.h>"
    "#include\"${last}/x.h\""
    "#include \"./${first}/x.h\"")
  string(JOIN "\n" body ${allowed})
  set(n 0)
  foreach(line ${refused})
    math(EXPR n "${n} + 1")
    set(dir ${WORK}/plant_${n})
    file(REMOVE_RECURSE ${dir})
    # Headers and sources both; the refused line among allowed ones.
    math(EXPR odd "${n} % 2")
    if(odd)
      set(planted ${dir}/planted.h)
    else()
      set(planted ${dir}/planted.cpp)
    endif()
    file(WRITE ${planted} "// planted\n${body}\n${line}\nint planted();\n")
    file(WRITE ${dir}/clean.cpp "${body}\n")
    execute_process(COMMAND ${CMAKE_COMMAND} -DMODE=reach -DSOURCE=${dir} "-DREFUSED=${REFUSED}"
      -P ${CMAKE_CURRENT_LIST_FILE} RESULT_VARIABLE status ERROR_VARIABLE diagnostics OUTPUT_QUIET)
    string(FIND "${diagnostics}" "${planted}: ${line}" at)
    if(status EQUAL 0)
      message(FATAL_ERROR "a planted include was not refused: ${line}")
    elseif(at EQUAL -1)
      message(FATAL_ERROR "the refusal of \"${line}\" does not name ${planted} and the line:\n${diagnostics}")
    endif()
    string(FIND "${diagnostics}" "clean.cpp" clean)
    if(NOT clean EQUAL -1)
      message(FATAL_ERROR "a source of allowed includes was refused:\n${diagnostics}")
    endif()
  endforeach()
  set(dir ${WORK}/plant_allowed)
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/allowed.h "${body}\n")
  file(WRITE ${dir}/allowed.cpp "${body}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DMODE=reach -DSOURCE=${dir} "-DREFUSED=${REFUSED}"
    -P ${CMAKE_CURRENT_LIST_FILE} RESULT_VARIABLE status ERROR_VARIABLE diagnostics OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "sources of allowed includes were refused:\n${diagnostics}")
  endif()
  return()
endif()

if(MODE STREQUAL "scan")
  string(REPLACE "|" ";" folders "${FOLDERS}")
  set(found "")
  foreach(folder ${folders})
    file(GLOB files ${SOURCE}/${folder}/*.h ${SOURCE}/${folder}/*.cpp)
    foreach(f ${files})
      file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\.")
      foreach(line ${lines})
        string(APPEND found "\n  ${f}: ${line}")
      endforeach()
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "includes that leave the include path:${found}")
  endif()
  return()
endif()

string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags)
foreach(dir ${dirs})
  list(APPEND flags -I${dir})
endforeach()
string(MAKE_C_IDENTIFIER "${HEADER}" name)
set(probe ${WORK}/probe_${name}.cpp)
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${probe} "#include \"${HEADER}\"\nint main() { return 0; }\n")
execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only -DIXCORE_MULTI_USER=1 ${flags} ${probe}
  RESULT_VARIABLE status ERROR_VARIABLE diagnostics OUTPUT_QUIET)

if(EXPECT STREQUAL "accepted")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${HEADER} should compile with ${INCLUDES}:\n${diagnostics}")
  endif()
elseif(EXPECT STREQUAL "refused")
  string(REPLACE "." "\\." pattern "${HEADER}")
  if(status EQUAL 0)
    message(FATAL_ERROR "${HEADER} compiled with ${INCLUDES}: an upward include is not refused")
  elseif(NOT diagnostics MATCHES "${pattern}[^\n]*(No such file|file not found)")
    message(FATAL_ERROR "${HEADER} failed for another reason than a missing file:\n${diagnostics}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be refused or accepted")
endif()
