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

configure_file(${PROJECT_SOURCE_DIR}/cmake/redezur.pc.in ${PROJECT_BINARY_DIR}/redezur.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/redezur.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
