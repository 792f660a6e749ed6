# Checks the capture preload as the device gets it: it needs libc alone (the
# device has no libstdc++, libm or libgcc_s), and it defines exactly the calls
# that it wraps, so that it takes over nothing else of a program.
#   -DLIBRARY=... -DREADELF=...
if(NOT READELF)
  set(READELF readelf)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../tests/needed.cmake)
needed(${LIBRARY} ${READELF} libs)
if(NOT libs STREQUAL "libc.so.6")
  message(FATAL_ERROR "the capture preload needs ${libs}; it may need libc.so.6 alone")
endif()

execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY} OUTPUT_VARIABLE symbols_out
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols_out}")
set(defined)
foreach(line IN LISTS lines)
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +(FUNC|OBJECT|NOTYPE|TLS|IFUNC) +(GLOBAL|WEAK) +[A-Z]+ +([0-9]+) +([^ @]+)")
    list(APPEND defined "${CMAKE_MATCH_4}")
  endif()
endforeach()
list(SORT defined)
set(expected close close_range closefrom recv recvfrom recvmsg send sendmsg sendto socket)
if(NOT defined STREQUAL expected)
  message(FATAL_ERROR "the capture preload defines ${defined}; expected ${expected}")
endif()
message(STATUS "NEEDED: ${libs}; defines ${defined}")
