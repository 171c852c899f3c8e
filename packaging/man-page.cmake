# Builds one man page: the scdoc source with its shared fragments and the project's version
# put in, turned into roff, compressed as Debian wants man pages (best compression, no
# name or time stamp in the stream).
#   cmake -DSCDOC=... -DGZIP=... -DSOURCE=page.1.scd -DOUT=page.1.gz -DVERSION=... -P man-page.cmake
# A line "@include NAME@" in a page stands for the file NAME beside it.
cmake_minimum_required(VERSION 3.25)

foreach(var SCDOC GZIP SOURCE OUT VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man-page.cmake: ${var} is not set")
  endif()
endforeach()

file(READ "${SOURCE}" text)
get_filename_component(dir "${SOURCE}" DIRECTORY)
string(REGEX MATCHALL "@include [A-Za-z0-9._-]+@" includes "${text}")
list(REMOVE_DUPLICATES includes)
foreach(inc IN LISTS includes)
  string(REGEX REPLACE "^@include (.*)@$" "\\1" name "${inc}")
  if(NOT EXISTS "${dir}/${name}")
    message(FATAL_ERROR "${SOURCE}: ${inc}: no file ${dir}/${name}")
  endif()
  file(READ "${dir}/${name}" fragment)
  string(REGEX REPLACE "\n$" "" fragment "${fragment}")
  string(REPLACE "${inc}" "${fragment}" text "${text}")
endforeach()
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")

string(REGEX REPLACE "\\.gz$" "" roff "${OUT}")
file(WRITE "${roff}.scd" "${text}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${roff}.scd" OUTPUT_FILE "${roff}" RESULT_VARIABLE rc
                ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  file(REMOVE "${roff}")
  message(FATAL_ERROR "${SOURCE}: scdoc failed on ${roff}.scd (the page with its fragments): ${err}")
endif()
execute_process(COMMAND "${GZIP}" -9nc "${roff}" OUTPUT_FILE "${OUT}.tmp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OUT}: gzip failed")
endif()
file(RENAME "${OUT}.tmp" "${OUT}")
