# Checks the shared object: it exports exactly the API, and needs libc alone
# (the device has no libstdc++, libm or libgcc_s).
#   -DLIBRARY=... -DREADELF=... -DEXPECTED_SYMBOLS=file -DCHECK_NEEDED=0|1

if(NOT READELF)
  set(READELF readelf)
endif()

execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY}
  OUTPUT_VARIABLE symbols_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${symbols_out}")
set(exported)
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +(FUNC|OBJECT|NOTYPE|TLS|IFUNC) +(GLOBAL|WEAK) +[A-Z]+ +([0-9]+) +([^ @]+)")
    list(APPEND exported "${CMAKE_MATCH_4}")
  endif()
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES exported)

file(STRINGS ${EXPECTED_SYMBOLS} expected)
list(SORT expected)

if(NOT exported STREQUAL expected)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${exported})
  message(FATAL_ERROR "exported symbols differ\n  not expected: ${extra}\n  missing: ${missing}")
endif()
list(LENGTH exported count)
message(STATUS "exports exactly the ${count} symbols of the API")

include(${CMAKE_CURRENT_LIST_DIR}/needed.cmake)
needed(${LIBRARY} ${READELF} needed)
set(dynamic_out "${needed_DYNAMIC}")
if(CHECK_NEEDED AND NOT needed STREQUAL "libc.so.6")
  message(FATAL_ERROR "the library needs ${needed}; it may need libc.so.6 alone")
endif()
message(STATUS "NEEDED: ${needed}")

if(NOT dynamic_out MATCHES "\\(SONAME\\)[^\n]*\\[libdravctl\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libdravctl.so.1")
endif()
