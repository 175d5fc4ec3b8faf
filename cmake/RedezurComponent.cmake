include(GNUInstallDirs)

set(REDEZUR_WARNINGS -Wall -Wextra -Werror)
if((REDEZUR_SANITIZE OR REDEZUR_BUILD_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false maybe-uninitialized warnings inside libstdc++
  # (std::regex, std::function) once sanitizers are on.
  list(APPEND REDEZUR_WARNINGS -Wno-maybe-uninitialized)
endif()

# redezur_component(<name> [DEPS <targets>...])
# One static library per subsystem folder, built from every source file below
# that folder. New files join without editing any CMakeLists.txt.
function(redezur_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cc)
  endif()
  set(target redezur_${name})
  add_library(${target} STATIC ${srcs})
  target_compile_options(${target} PRIVATE ${REDEZUR_WARNINGS})
  target_compile_definitions(${target} PRIVATE REDEZUR_BUILDING_LIBRARY)
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY REDEZUR_COMPONENT_LIBS ${target})
endfunction()

# redezur_test(<subsystem> [DEPS <targets>...])
# One GoogleTest executable per subsystem folder under tests/.
function(redezur_test sub)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    return()
  endif()
  set(target ${sub}_tests)
  add_executable(${target} ${srcs})
  target_compile_options(${target} PRIVATE ${REDEZUR_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Only the subsystem under test and what it builds on, so a subsystem's
  # tests build while another subsystem is broken.
  if(TARGET redezur_${sub})
    set(under_test redezur_${sub})
  else()
    set(under_test redezur_internal)
  endif()
  target_link_libraries(${target} PRIVATE ${under_test} redezur_test_support
    GTest::gtest GTest::gmock GTest::gtest_main ${ARG_DEPS})
  target_compile_definitions(${target} PRIVATE
    REDEZUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    REDEZUR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS ${sub})
endfunction()

# redezur_folder_component(<name> FOLDER <dir> [EXCLUDE <dirs>...] [DEPS <targets>...])
# A component built from every source below <dir> (relative to the calling
# CMakeLists.txt) except those below the EXCLUDE folders, which are components
# of their own. A folder without sources yet makes no target.
function(redezur_folder_component name)
  cmake_parse_arguments(ARG "" "FOLDER" "EXCLUDE;DEPS" ${ARGN})
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_FOLDER} ABSOLUTE)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c)
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  set(target redezur_${name})
  add_library(${target} STATIC ${srcs})
  target_compile_options(${target} PRIVATE ${REDEZUR_WARNINGS})
  target_compile_definitions(${target} PRIVATE REDEZUR_BUILDING_LIBRARY)
  target_include_directories(${target} PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY REDEZUR_COMPONENT_LIBS ${target})
endfunction()
