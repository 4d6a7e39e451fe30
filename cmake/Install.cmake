include(CMakePackageConfigHelpers)

install(TARGETS qel_logging_sh EXPORT qel_loggingTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/qelbase/include/qel DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The library's generated protobuf headers are part of the interface; the build's own settings
# and the examples' messages are not.
get_property(QEL_PROTO_HEADERS GLOBAL PROPERTY QEL_PUBLIC_PROTO_HEADERS)
while(QEL_PROTO_HEADERS)
    list(POP_FRONT QEL_PROTO_HEADERS header area)
    install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel/base/${area})
endwhile()

install(EXPORT qel_loggingTargets NAMESPACE qel_logging::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_logging)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qel_loggingConfig.cmake.in
    ${CMAKE_BINARY_DIR}/qel_loggingConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_logging)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qel_loggingConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qel_loggingConfig.cmake ${CMAKE_BINARY_DIR}/qel_loggingConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_logging)

file(RELATIVE_PATH QEL_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" QEL_PC_TO_PREFIX "${QEL_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/qel_logging.pc.in ${CMAKE_BINARY_DIR}/qel_logging.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qel_logging.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
