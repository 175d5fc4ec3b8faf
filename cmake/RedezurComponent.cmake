include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/RedezurBuildSpeed.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/RedezurTestGroups.cmake)

set(REDEZUR_WARNINGS -Wall -Wextra -Werror)
if((REDEZUR_SANITIZE OR REDEZUR_BUILD_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports false maybe-uninitialized warnings inside libstdc++
  # (std::regex, std::function) once sanitizers are on.
  list(APPEND REDEZUR_WARNINGS -Wno-maybe-uninitialized)
endif()

# redezur_include_root(<target> <visibility> <headers>...)
# Links every header under an include root of the target's own, at the same
# path from src/ ("runtime/log/log_macros.h"). A target sees its own root and
# those of the targets it links, so an include of a folder it may not use
# does not compile.
function(redezur_include_root target visibility)
  set(root ${PROJECT_BINARY_DIR}/include_roots/${target})
  file(REMOVE_RECURSE ${root})
  foreach(h IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${h})
    get_filename_component(sub ${root}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${sub})
    file(CREATE_LINK ${h} ${root}/${rel} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${root})
  target_include_directories(${target} ${visibility} ${root} ${PROJECT_SOURCE_DIR}/include)
endfunction()

# redezur_folder_component(<name> FOLDER <dirs>... [EXCLUDE <dirs>...] [DEPS <targets>...])
# The static library redezur_<name>, built from every source below the FOLDER
# dirs (relative to the calling CMakeLists.txt) except those below the EXCLUDE
# dirs, which are libraries of their own. A folder with headers only makes an
# interface library; one without files yet makes no target. Each call is also
# a line of the include rules that scripts/check_includes.py enforces.
function(redezur_folder_component name)
  cmake_parse_arguments(ARG "" "" "FOLDER;EXCLUDE;DEPS" ${ARGN})
  set(srcs "")
  set(hdrs "")
  set(folders "")
  foreach(folder IN LISTS ARG_FOLDER)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${dir}/*.cc ${dir}/*.c)
    file(GLOB_RECURSE h CONFIGURE_DEPENDS ${dir}/*.h)
    list(APPEND srcs ${s})
    list(APPEND hdrs ${h})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
    list(APPEND folders ${rel})
  endforeach()
  set(excludes "")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}(/|$)")
    list(FILTER hdrs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${ex}(/|$)")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
    list(APPEND excludes ${rel})
  endforeach()
  set(target redezur_${name})
  string(JOIN "," f ${folders})
  string(JOIN "," e ${excludes})
  string(JOIN "," d ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY REDEZUR_LAYOUT_RULES "${target}|${f}|${e}|${d}")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_compile_options(${target} PRIVATE ${REDEZUR_WARNINGS} ${REDEZUR_FUZZ_COVERAGE})
    target_compile_definitions(${target} PRIVATE REDEZUR_BUILDING_LIBRARY)
    redezur_include_root(${target} PUBLIC ${hdrs})
    redezur_library_speedups(${target})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY REDEZUR_COMPONENT_LIBS ${target})
  elseif(hdrs)
    add_library(${target} INTERFACE)
    redezur_include_root(${target} INTERFACE ${hdrs})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# redezur_component(<name> [DEPS <targets>...])
# The whole calling folder as one library (a subsystem that keeps its own
# CMakeLists.txt); the same as redezur_folder_component with FOLDER ".".
function(redezur_component name)
  redezur_folder_component(${name} FOLDER . ${ARGN})
endfunction()

# redezur_group(<name> <targets>...)
# redezur_<name>: every library of a subsystem at once, for code that builds
# on the whole subsystem. Targets not made (folders still empty) are skipped.
function(redezur_group name)
  set(libs "")
  foreach(t IN LISTS ARGN)
    if(TARGET ${t})
      list(APPEND libs ${t})
    endif()
  endforeach()
  add_library(redezur_${name} INTERFACE)
  target_link_libraries(redezur_${name} INTERFACE ${libs})
  string(JOIN "," d ${ARGN})
  set_property(GLOBAL APPEND PROPERTY REDEZUR_LAYOUT_RULES "redezur_${name}|||${d}")
endfunction()

# redezur_layout_rule(<target> FOLDER <dirs>... [EXCLUDE <dirs>...] [DEPS <targets>...])
# Only the include rule of a library whose target is made elsewhere.
function(redezur_layout_rule target)
  cmake_parse_arguments(ARG "" "" "FOLDER;EXCLUDE;DEPS" ${ARGN})
  set(f "")
  set(e "")
  foreach(folder IN LISTS ARG_FOLDER)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    list(APPEND f ${rel})
  endforeach()
  foreach(folder IN LISTS ARG_EXCLUDE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    list(APPEND e ${rel})
  endforeach()
  string(JOIN "," f ${f})
  string(JOIN "," e ${e})
  string(JOIN "," d ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY REDEZUR_LAYOUT_RULES "${target}|${f}|${e}|${d}")
endfunction()

# redezur_write_layout_rules(<file>)
# The include rules of every library declared so far, one line each:
# target|folders|excluded folders|dependencies (comma-separated, paths from src/).
function(redezur_write_layout_rules file)
  get_property(rules GLOBAL PROPERTY REDEZUR_LAYOUT_RULES)
  string(JOIN "\n" text ${rules})
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}\n")
endfunction()

set(REDEZUR_THREADED_TESTS "^(runtime_looper|runtime_log|transport_|dialog_|engine|ec_kws$|conversation_e2e$)")

# redezur_test(<name> [FOLDER <dir>] [NO_RECURSE] [EXCLUDE <dirs>...] [DEPS <targets>...])
# The GoogleTest executable <name>_tests of the library redezur_<name>: the
# sources below FOLDER (default: the calling folder; NO_RECURSE: that folder
# only), linked with the library under test, what it builds on and the base
# test support, so a library's tests build while another library is broken.
function(redezur_test name)
  cmake_parse_arguments(ARG "NO_RECURSE" "FOLDER" "DEPS;EXCLUDE" ${ARGN})
  if(REDEZUR_TEST_SKIP AND name MATCHES "${REDEZUR_TEST_SKIP}")
    return()
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_FOLDER)
    set(dir ${dir}/${ARG_FOLDER})
  endif()
  if(ARG_NO_RECURSE)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  endif()
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "^${dir}/${ex}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  if(TARGET redezur_${name})
    set(under_test redezur_${name})
  else()
    set(under_test redezur_internal)
  endif()
  set(target ${name}_tests)
  add_executable(${target} ${srcs})
  target_compile_options(${target} PRIVATE ${REDEZUR_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${under_test} redezur_testing_base ${ARG_DEPS}
    GTest::gtest GTest::gmock redezur_testing_main)
  target_compile_definitions(${target} PRIVATE
    REDEZUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    REDEZUR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  redezur_test_speedups(${target})
  # The layers that run threads of their own get the ThreadSanitizer pass
  # (ctest -L with the same pattern; a test has one label, its library).
  if(name MATCHES "${REDEZUR_THREADED_TESTS}")
    if(NOT TARGET redezur_threaded_tests)
      add_custom_target(redezur_threaded_tests)
    endif()
    add_dependencies(redezur_threaded_tests ${target})
  endif()
  redezur_register_tests(${target} LABEL ${name})
endfunction()

# redezur_test_library(<name> [DEPS <targets>...])
# A test-support library from the sources of the calling folder under
# tests/testing/: redezur_testing_<name>.
function(redezur_test_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(target redezur_testing_${name})
  add_library(${target} STATIC ${srcs})
  target_compile_options(${target} PRIVATE ${REDEZUR_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PUBLIC GTest::gtest ${ARG_DEPS})
  target_compile_definitions(${target} PRIVATE
    REDEZUR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    REDEZUR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  redezur_test_speedups(${target})
endfunction()
