# The daemon output and the qel-log tool against a private dlt-daemon, dlt-receive and
# dlt-convert. Tests skip themselves when the tools are not installed.
qel_add_test(test_daemon_peers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon/DaemonLoggerPeerTest.cpp)

if(TARGET qel-log)
    qel_add_test(test_qel_log SHARED
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon/QelLogToolTest.cpp)
    target_compile_definitions(test_qel_log PRIVATE QEL_LOG_TOOL="$<TARGET_FILE:qel-log>")
    add_dependencies(test_qel_log qel-log)
endif()
