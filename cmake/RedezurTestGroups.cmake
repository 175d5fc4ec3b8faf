# Registers the cases of a GoogleTest executable with ctest in groups: one
# ctest test per suite, a large suite split into parts of at most
# REDEZUR_TEST_GROUP_SIZE cases. Each process pays before its first case:
# a sanitized one about 0.1 s of CPU to start, and many suites start their
# peers once per process. One process per case spent more on that than most
# cases take. Parts still run apart, so ctest spreads the long suites over
# its jobs; a failing case is named in the part's output.
#
# Included by the build: redezur_register_tests(<target> LABEL <label>); the
# tests run in the folder of the calling list. Run after each link (cmake -P)
# to list the cases and write the ctest file.
if(CMAKE_SCRIPT_MODE_FILE)
  if(TEST_EMULATOR)
    set(launch ${TEST_EMULATOR} ${TEST_EXECUTABLE})
  else()
    set(launch ${TEST_EXECUTABLE})
  endif()
  set(command "")
  foreach(word IN LISTS launch)
    string(APPEND command " [==[${word}]==]")
  endforeach()
  execute_process(COMMAND ${launch} --gtest_list_tests
    WORKING_DIRECTORY ${TEST_WORKING_DIRECTORY}
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE errors
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    file(REMOVE ${TEST_FILE})
    message(FATAL_ERROR "listing the cases of ${TEST_EXECUTABLE} failed (${status}):\n${listing}${errors}")
  endif()

  # The listing: "Suite.  # TypeParam = ..." lines, each followed by
  # "  Case  # GetParam() = ..." lines.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " *#.*$" "" line "${line}")
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite ${CMAKE_MATCH_1})
      list(APPEND suites ${suite})
      set(cases_${suite} "")
    elseif(line MATCHES "^  ([^ ]+)$" AND DEFINED suite)
      set(case ${CMAKE_MATCH_1})
      # Disabled cases are not run, as GoogleTest does by default.
      if(NOT suite MATCHES "^(.*/)?DISABLED_" AND NOT case MATCHES "^DISABLED_")
        list(APPEND cases_${suite} ${case})
      endif()
    endif()
  endforeach()

  set(script "")
  foreach(suite IN LISTS suites)
    list(LENGTH cases_${suite} count)
    if(count EQUAL 0)
      continue()
    endif()
    math(EXPR parts "(${count} + ${TEST_GROUP_SIZE} - 1) / ${TEST_GROUP_SIZE}")
    math(EXPR last_case "${count} - 1")
    foreach(part RANGE 1 ${parts})
      if(parts EQUAL 1)
        set(name ${suite})
        set(filter "${suite}.*")
      else()
        # Every parts-th case: the variants of one case (ws and wss, say)
        # are declared next to each other and cost alike, so they go to
        # different parts.
        set(name "${suite}:${part}")
        set(filter "")
        math(EXPR first "${part} - 1")
        foreach(i RANGE ${first} ${last_case} ${parts})
          list(GET cases_${suite} ${i} case)
          list(APPEND filter "${suite}.${case}")
        endforeach()
        string(JOIN ":" filter ${filter})
      endif()
      string(APPEND script "add_test([==[${name}]==]${command} [==[--gtest_filter=${filter}]==])\n")
      string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES"
        " WORKING_DIRECTORY [==[${TEST_WORKING_DIRECTORY}]==]"
        " TIMEOUT ${TEST_TIMEOUT} LABELS [==[${TEST_LABEL}]==] SKIP_RETURN_CODE 77)\n")
    endforeach()
  endforeach()
  file(WRITE ${TEST_FILE} "${script}")
  return()
endif()

set(REDEZUR_TEST_GROUP_SIZE 8 CACHE STRING "GoogleTest cases per ctest test at most")
set(REDEZUR_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(redezur_register_tests target)
  cmake_parse_arguments(ARG "" "LABEL" "" ${ARGN})
  set(test_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_groups.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${test_file}
    COMMAND ${CMAKE_COMMAND}
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_EMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
      -D "TEST_WORKING_DIRECTORY=${CMAKE_CURRENT_BINARY_DIR}"
      -D "TEST_FILE=${test_file}"
      -D "TEST_LABEL=${ARG_LABEL}"
      # A part runs up to eight cases; one case alone had 300 s.
      -D "TEST_TIMEOUT=600"
      -D "TEST_GROUP_SIZE=${REDEZUR_TEST_GROUP_SIZE}"
      -P ${REDEZUR_TEST_GROUPS_SCRIPT}
    VERBATIM)
  # A change of the grouping relinks the tests, so their groups are listed anew.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${REDEZUR_TEST_GROUPS_SCRIPT})
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${test_file}]==])\n"
    "  include([==[${test_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
