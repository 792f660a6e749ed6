# Checks the shared object: it exports exactly the symbols of the version
# script, each at the script's version, and needs libc alone (the device has
# no libstdc++, libm or libgcc_s). With HEADER, also checks that the public
# header declares exactly the script's symbols as DRAVCTL_API. The build
# writes the script from the header (BUILD_DIR/dravctl.map).
#   -DLIBRARY=... -DREADELF=... -DVERSION_SCRIPT=BUILD_DIR/dravctl.map
#   [-DHEADER=include/dravctl.h] -DCHECK_NEEDED=0|1

if(NOT READELF)
  set(READELF readelf)
endif()

# The script's one version node, "NAME { global: ...; local: *; };".
file(READ ${VERSION_SCRIPT} script)
if(NOT script MATCHES "^[ \t\n]*([A-Za-z0-9_.]+)[ \t\n]*{[ \t\n]*global:([^}]*)local:")
  message(FATAL_ERROR "${VERSION_SCRIPT}: no version node with a global and a local part")
endif()
set(version "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" expected "${CMAKE_MATCH_2}")
list(SORT expected)
list(REMOVE_DUPLICATES expected)

# Sorted A and B differ: fails naming what each lacks.
function(require_same what a_name a b_name b)
  if(NOT a STREQUAL b)
    set(only_a ${a})
    list(REMOVE_ITEM only_a ${b})
    set(only_b ${b})
    list(REMOVE_ITEM only_b ${a})
    message(FATAL_ERROR "${what} differ\n  only in ${a_name}: ${only_a}\n  only in ${b_name}: ${only_b}")
  endif()
endfunction()

if(HEADER)
  # The header's DRAVCTL_API names, read as the build reads them to write the
  # script.
  include(${CMAKE_CURRENT_LIST_DIR}/../cmake/version_script.cmake)
  dravctl_api_names(${HEADER} declared)
  list(SORT declared)
  require_same("the header's DRAVCTL_API declarations and the version script's symbols"
    "${HEADER}" "${declared}" "${VERSION_SCRIPT}" "${expected}")
endif()

execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY}
  OUTPUT_VARIABLE symbols_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${symbols_out}")
set(exported)
set(unversioned)
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +[0-9]+ +(FUNC|OBJECT|NOTYPE|TLS|IFUNC) +(GLOBAL|WEAK) +[A-Z]+ +([0-9]+) +([^ @]+)(@*)([^ ]*)")
    list(APPEND exported "${CMAKE_MATCH_4}")
    if(NOT CMAKE_MATCH_5 STREQUAL "@@" OR NOT CMAKE_MATCH_6 STREQUAL version)
      list(APPEND unversioned "${CMAKE_MATCH_4}${CMAKE_MATCH_5}${CMAKE_MATCH_6}")
    endif()
  endif()
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES exported)

require_same("exported symbols and the version script's" "${LIBRARY}" "${exported}"
  "${VERSION_SCRIPT}" "${expected}")
if(unversioned)
  message(FATAL_ERROR "exported without the default version ${version}: ${unversioned}")
endif()
# The one version that callers were linked against, whatever the script says.
if(NOT version STREQUAL "DRAVCTL_1")
  message(FATAL_ERROR "${VERSION_SCRIPT} gives the version ${version}; every export is DRAVCTL_1")
endif()
list(LENGTH exported count)
message(STATUS "exports exactly the ${count} symbols of ${VERSION_SCRIPT}, at ${version}")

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
