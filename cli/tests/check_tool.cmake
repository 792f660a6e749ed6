# Checks the dravctl executable: it needs libdravctl and libc and nothing else
# (the device has no libstdc++ or libgcc_s), and, where MAX_SIZE is given,
# fits that many bytes once stripped.
#   -DTOOL=... -DREADELF=... [-DSTRIP=... -DMAX_SIZE=bytes -DSTRIPPED=path]

execute_process(COMMAND ${READELF} --dynamic --wide ${TOOL}
  OUTPUT_VARIABLE dynamic_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${TOOL}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" needed_lines "${dynamic_out}")
set(needed)
foreach(line IN LISTS needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\].*" "\\1" lib "${line}")
  list(APPEND needed "${lib}")
endforeach()
list(SORT needed)
if(NOT needed STREQUAL "libc.so.6;libdravctl.so.1")
  message(FATAL_ERROR "dravctl needs ${needed}; it may need libdravctl.so.1 and libc.so.6 alone")
endif()
message(STATUS "NEEDED: ${needed}")

if(MAX_SIZE)
  execute_process(COMMAND ${STRIP} -o ${STRIPPED} ${TOOL} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${STRIP} failed on ${TOOL}")
  endif()
  file(SIZE ${STRIPPED} size)
  if(size GREATER MAX_SIZE)
    message(FATAL_ERROR "dravctl is ${size} bytes stripped, more than ${MAX_SIZE}")
  endif()
  message(STATUS "stripped size: ${size} bytes (at most ${MAX_SIZE})")
endif()
