# cmake -DPROGRAM=<path> -DFLAG=<flag> -DOUTPUT=<file> [-DTEMPLATE=<file>] [-DGZIP=<gzip>]
#       -P capture-output.cmake
#
# Runs PROGRAM with FLAG and writes what it prints on standard output to OUTPUT. The build fails when the
# program fails or prints nothing, so a broken generator never yields an empty man page or script.
# TEMPLATE, when given, wraps the text: its line @OUTPUT@ is replaced by it. GZIP compresses the result
# without name or time stamp, so that the same program always gives the same bytes.
cmake_minimum_required(VERSION 3.25)

foreach(required PROGRAM FLAG OUTPUT)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "capture-output.cmake: ${required} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${PROGRAM}" "${FLAG}"
  OUTPUT_VARIABLE text
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR text STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} ${FLAG} failed (status ${status}):\n${errors}")
endif()

if(DEFINED TEMPLATE)
  file(READ "${TEMPLATE}" wrapper)
  string(REPLACE "@OUTPUT@\n" "${text}" text "${wrapper}")
endif()

if(DEFINED GZIP)
  file(WRITE "${OUTPUT}.plain" "${text}")
  execute_process(
    COMMAND "${GZIP}" -9 -n -c "${OUTPUT}.plain"
    OUTPUT_FILE "${OUTPUT}"
    RESULT_VARIABLE status)
  file(REMOVE "${OUTPUT}.plain")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${GZIP} failed on the output of ${PROGRAM} ${FLAG}")
  endif()
else()
  file(WRITE "${OUTPUT}" "${text}")
endif()
