# Checks the dravctl executable: it needs libdravctl and libc and nothing else
# (the device has no libstdc++ or libgcc_s), and, where MAX_SIZE is given,
# fits that many bytes once stripped.
#   -DTOOL=... -DREADELF=... [-DSTRIP=... -DMAX_SIZE=bytes -DSTRIPPED=path]

include(${CMAKE_CURRENT_LIST_DIR}/../../tests/needed.cmake)
needed(${TOOL} ${READELF} needed)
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
