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
cmake_minimum_required(VERSION 3.20)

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
