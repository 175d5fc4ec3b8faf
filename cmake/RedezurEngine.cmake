# The conversation engine, the policies, the audio engine and the
# interaction protocols call each other, so they are one library.
set(REDEZUR_ENGINE_FOLDERS
  src/conversation/engine
  src/policy
  src/audio/engine
  src/dialog/protocol)
set(redezur_engine_srcs "")
foreach(folder IN LISTS REDEZUR_ENGINE_FOLDERS)
  file(GLOB_RECURSE folder_srcs CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/${folder}/*.cc ${PROJECT_SOURCE_DIR}/${folder}/*.c)
  list(APPEND redezur_engine_srcs ${folder_srcs})
endforeach()
add_library(redezur_engine STATIC ${redezur_engine_srcs})
target_compile_options(redezur_engine PRIVATE ${REDEZUR_WARNINGS})
target_compile_definitions(redezur_engine PRIVATE REDEZUR_BUILDING_LIBRARY)
target_include_directories(redezur_engine PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(redezur_engine PUBLIC
  redezur_conversation redezur_dialog redezur_audio redezur_runtime PkgConfig::JSONCPP)
set_property(GLOBAL APPEND PROPERTY REDEZUR_COMPONENT_LIBS redezur_engine)
