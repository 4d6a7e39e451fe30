# The file output read back by two independent DLT readers: Debian's dlt-convert and libdlt's own
# parser. Both programs log through the real shared library, as an application does.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QEL_FILE_PEERS_DLT REQUIRED IMPORTED_TARGET automotive-dlt)
find_program(QEL_DLT_CONVERT dlt-convert REQUIRED)

qel_add_test(test_peers_file
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/file/FilePeersTest.cpp
    SHARED
    LIBS PkgConfig::QEL_FILE_PEERS_DLT protobuf::libprotobuf-lite Threads::Threads
    PROPERTIES ENVIRONMENT "QEL_DLT_CONVERT=${QEL_DLT_CONVERT}")

qel_add_test(test_logger_facade
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/file/LoggerFacadeTest.cpp
    SHARED)
