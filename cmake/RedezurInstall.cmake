include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS redezur EXPORT redezurTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/redezur DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT redezurTargets NAMESPACE redezur:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/redezur)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/redezurConfig.cmake.in
  ${PROJECT_BINARY_DIR}/redezurConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/redezur)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/redezurConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/redezurConfig.cmake ${PROJECT_BINARY_DIR}/redezurConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/redezur)

# The prefix is found from where the .pc file lies, so an install moved or
# made with "cmake --install --prefix" names its own directories.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(REDEZUR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(REDEZUR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH redezur_pc_up "/r/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/r")
  string(REGEX REPLACE "/$" "" redezur_pc_up "${redezur_pc_up}")
  set(REDEZUR_PC_PREFIX "\${pcfiledir}/${redezur_pc_up}")
  set(REDEZUR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(REDEZUR_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(REDEZUR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/redezur.pc.in ${PROJECT_BINARY_DIR}/redezur.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/redezur.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
