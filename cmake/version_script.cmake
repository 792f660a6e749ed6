# The library exports what the public header declares as DRAVCTL_API, and
# nothing else: the build writes the version script from those declarations,
# so that a new function is listed nowhere but in its declaration.
#
#   cmake -DHEADER=include/dravctl.h -DOUT=dravctl.map -P cmake/version_script.cmake
#
# or include() this file for dravctl_api_names().

# Every export's version.
set(DRAVCTL_API_VERSION DRAVCTL_1)

# The names that HEADER declares as DRAVCTL_API, in the header's order. Each
# declaration starts a line with DRAVCTL_API and has its name, the last word
# before the parameter list or the array's bound, on that line; one that
# does not is refused, rather than left out of the exports.
function(dravctl_api_names header out_var)
  file(READ ${header} text)
  # An array's bound opens like a parameter list here: a '[' in a list item
  # would keep CMake from splitting the list after it.
  string(REPLACE "[" "(" text "${text}")
  string(REGEX MATCHALL "\nDRAVCTL_API " starts "${text}")
  string(REGEX MATCHALL "\nDRAVCTL_API [^(;\n]*[(]" heads "${text}")
  list(LENGTH starts start_count)
  list(LENGTH heads head_count)
  if(NOT start_count EQUAL head_count)
    message(FATAL_ERROR "${header}: a DRAVCTL_API declaration without its name and its '(' "
                        "or '[' on its first line")
  endif()
  if(head_count EQUAL 0)
    message(FATAL_ERROR "${header}: no DRAVCTL_API declaration")
  endif()
  set(names)
  foreach(head IN LISTS heads)
    if(NOT head MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t]*[(]$")
      message(FATAL_ERROR "${header}: no name in \"${head}\"")
    endif()
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  dravctl_api_names(${HEADER} names)
  set(script "${DRAVCTL_API_VERSION} {\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND script "    ${name};\n")
  endforeach()
  string(APPEND script "  local:\n    *;\n};\n")
  file(WRITE ${OUT} "${script}")
endif()
