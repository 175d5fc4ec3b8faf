# Build-time settings that change how the tree compiles, never what it does.
# CI turns them on (scripts/test.sh); a developer's incremental build is
# usually faster without the unity batches.
option(REDEZUR_UNITY_BUILD "Compile tests and the libraries that allow it in unity batches" OFF)
option(REDEZUR_PCH "Precompile the heavy common headers (GoogleTest, the standard library)" OFF)
set(REDEZUR_UNITY_BATCH 8 CACHE STRING "Source files per unity batch")
# Test code is compiled once and run for seconds: less optimisation and line
# tables only (the libraries under test keep the build type's flags).
set(REDEZUR_TEST_CODE_FLAGS "" CACHE STRING "Extra compile flags of test code, e.g. -O1 -g1")

# Libraries whose sources compile as one unit. The others keep per-file names
# (a file-local kTag in nearly every source) that clash once merged.
set(REDEZUR_UNITY_LIBRARIES redezur_platform redezur_runtime_log redezur_runtime_json
  redezur_transport_usage)

# Test binaries that compile in unity batches. A binary joins once its
# sources are known not to clash (file-local helpers of the same name are
# common in tests); the speech-engine and front-end tests compile per file.
set(REDEZUR_UNITY_TESTS
  "^redezur_testing_|^(platform|runtime_|transport_|dialog_|audio_codec|conversation_model)")

# Test sources whose file-local names clash with a neighbour's; they compile alone.
set(REDEZUR_UNITY_ALONE
  dialog/mode1_duplex/orv_session_duplex_test.cc
  dialog/mode2_voicechat/orv_session_duplex_v2_test.cc
  dialog/mode3_kestrum/kestrum_request_param_test.cc
  dialog/mode3_kestrum/kestrum_session_duplex_test.cc
  dialog/mode2_voicechat/duplex_request_param_v2_test.cc
  dialog/orv_test.cc)

set(REDEZUR_PCH_STD <algorithm> <atomic> <condition_variable> <cstdint> <cstring> <functional>
  <map> <memory> <mutex> <string> <thread> <vector>)

# The precompiled headers every test target takes, compiled once.
function(redezur_make_test_pch)
  if(NOT REDEZUR_PCH OR TARGET redezur_test_pch)
    return()
  endif()
  # Compiled as the test executables are (-fPIE), or gcc refuses to use it.
  add_library(redezur_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  set_target_properties(redezur_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(redezur_test_pch PRIVATE ${REDEZUR_WARNINGS} -fPIE)
  if(REDEZUR_TEST_CODE_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${REDEZUR_TEST_CODE_FLAGS}")
    target_compile_options(redezur_test_pch PRIVATE ${flags})
  endif()
  target_link_libraries(redezur_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_compile_definitions(redezur_test_pch PRIVATE
    REDEZUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    REDEZUR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_precompile_headers(redezur_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
    ${REDEZUR_PCH_STD})
endfunction()

function(redezur_test_speedups target)
  if(REDEZUR_TEST_CODE_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${REDEZUR_TEST_CODE_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
  if(REDEZUR_UNITY_BUILD AND target MATCHES "${REDEZUR_UNITY_TESTS}")
    get_target_property(srcs ${target} SOURCES)
    foreach(src IN LISTS srcs)
      foreach(alone IN LISTS REDEZUR_UNITY_ALONE)
        if(src MATCHES "/tests/${alone}$")
          set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${REDEZUR_UNITY_BATCH})
  endif()
  get_target_property(type ${target} TYPE)
  if(REDEZUR_PCH AND type STREQUAL "EXECUTABLE")
    redezur_make_test_pch()
    target_precompile_headers(${target} REUSE_FROM redezur_test_pch)
  endif()
endfunction()

# The standard-library headers every library takes, compiled once (a
# precompiled header per library costs more than it saves).
function(redezur_make_library_pch)
  if(NOT REDEZUR_PCH OR TARGET redezur_library_pch)
    return()
  endif()
  add_library(redezur_library_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  target_compile_options(redezur_library_pch PRIVATE ${REDEZUR_WARNINGS})
  target_compile_definitions(redezur_library_pch PRIVATE REDEZUR_BUILDING_LIBRARY)
  target_precompile_headers(redezur_library_pch PRIVATE ${REDEZUR_PCH_STD})
endfunction()

function(redezur_library_speedups target)
  if(REDEZUR_UNITY_BUILD AND target IN_LIST REDEZUR_UNITY_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${REDEZUR_UNITY_BATCH})
  endif()
  if(REDEZUR_PCH)
    redezur_make_library_pch()
    target_precompile_headers(${target} REUSE_FROM redezur_library_pch)
  endif()
endfunction()
