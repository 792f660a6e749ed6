# needed(FILE READELF OUT): the libraries that an ELF file names in NEEDED,
# sorted. Shared by the checks of the library and of the tool.
function(needed file readelf out)
  execute_process(COMMAND ${readelf} --dynamic --wide ${file}
    OUTPUT_VARIABLE dynamic_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${readelf} failed on ${file}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[([^]]+)\\]" needed_lines "${dynamic_out}")
  set(libs)
  foreach(line IN LISTS needed_lines)
    string(REGEX REPLACE ".*\\[([^]]+)\\].*" "\\1" lib "${line}")
    list(APPEND libs "${lib}")
  endforeach()
  list(SORT libs)
  set(${out} "${libs}" PARENT_SCOPE)
  set(${out}_DYNAMIC "${dynamic_out}" PARENT_SCOPE)
endfunction()
