# The file output read back by two independent DLT readers: Debian's dlt-convert and libdlt's own
# parser. Both programs log through the real shared library, as an application does.
find_package(PkgConfig REQUIRED)
pkg_check_modules(QEL_FILE_PEERS_DLT REQUIRED IMPORTED_TARGET automotive-dlt)
find_program(QEL_DLT_CONVERT dlt-convert REQUIRED)

# The messages the tests log, compiled into the test itself (the library keeps its copy hidden).
set(QEL_FILE_PEERS_PROTO ${QEL_GENERATED_DIR}/qel/base/log/PerfLog.pb.cc
    ${QEL_GENERATED_DIR}/qel/base/log/DltTender.pb.cc)
set_source_files_properties(${QEL_FILE_PEERS_PROTO} PROPERTIES GENERATED TRUE)

qel_add_test(test_peers_file
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/file/FilePeersTest.cpp ${QEL_FILE_PEERS_PROTO}
    SHARED
    LIBS PkgConfig::QEL_FILE_PEERS_DLT protobuf::libprotobuf-lite Threads::Threads
    PROPERTIES ENVIRONMENT "QEL_DLT_CONVERT=${QEL_DLT_CONVERT}")
add_dependencies(test_peers_file qel_objects)

qel_add_test(test_logger_facade
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/file/LoggerFacadeTest.cpp
    SHARED)
