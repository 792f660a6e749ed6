# Runs check_library.cmake on copies of the version script that each differ
# from the library in one way, and fails unless every copy is refused with its
# reason: a check that passes whatever it is given would not show a drifted
# export list.
#   -DLIBRARY=... -DREADELF=... -DVERSION_SCRIPT=... -DHEADER=... -DWORK_DIR=...

file(READ ${VERSION_SCRIPT} script)
file(MAKE_DIRECTORY ${WORK_DIR})

# Checks LIBRARY against SCRIPT_TEXT (and against HEADER_FILE unless it is
# OFF) and requires a refusal whose message matches REASON.
function(expect_refusal name script_text header_file reason)
  set(map ${WORK_DIR}/${name}.map)
  file(WRITE ${map} "${script_text}")
  set(header_arg)
  if(header_file)
    set(header_arg -DHEADER=${header_file})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIBRARY=${LIBRARY} -DREADELF=${READELF}
      -DVERSION_SCRIPT=${map} ${header_arg} -DCHECK_NEEDED=0
      -P ${CMAKE_CURRENT_LIST_DIR}/check_library.cmake
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${name}: accepted\n${out}${err}")
  endif()
  # CMake wraps a message's lines where a long path makes them long.
  string(REGEX REPLACE "[ \t\n]+" " " flat "${err}")
  if(NOT flat MATCHES "${reason}")
    message(FATAL_ERROR "${name}: refused for another reason than ${reason}\n${err}")
  endif()
  message(STATUS "${name}: refused")
endfunction()

string(REPLACE "    bridgeAttach;\n" "" without_one "${script}")
string(REPLACE "  global:\n" "  global:\n    bridgeNoSuchRequest;\n" with_extra "${script}")
string(REGEX REPLACE "^DRAVCTL_1 " "DRAVCTL_9 " other_version "${script}")
if(without_one STREQUAL script OR with_extra STREQUAL script OR other_version STREQUAL script)
  message(FATAL_ERROR "${VERSION_SCRIPT} no longer has the lines that the cases edit")
endif()

expect_refusal(export_missing_from_script "${without_one}" OFF
  "only in [^ ]*libdravctl[^ ]*: bridgeAttach")
expect_refusal(script_names_a_missing_export "${with_extra}" OFF
  "only in [^ ]*script_names_a_missing_export.map: bridgeNoSuchRequest")
expect_refusal(header_declares_what_script_lacks "${without_one}" ${HEADER}
  "only in [^ ]*dravctl.h: bridgeAttach")
expect_refusal(exports_at_another_version "${other_version}" OFF
  "without the default version DRAVCTL_9")

# A declaration whose name is not on the DRAVCTL_API line would go unexported
# without a word: the build refuses to write the script from it.
file(READ ${HEADER} header_text)
string(REPLACE "DRAVCTL_API int bridgeAttach(" "DRAVCTL_API int\nbridgeAttach(" split_header
  "${header_text}")
if(split_header STREQUAL header_text)
  message(FATAL_ERROR "${HEADER} no longer has the declaration that the last case splits")
endif()
file(WRITE ${WORK_DIR}/split_declaration.h "${split_header}")
expect_refusal(declaration_split_over_lines "${script}" ${WORK_DIR}/split_declaration.h
  "a DRAVCTL_API declaration without its name")
