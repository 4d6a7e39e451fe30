# The daemon output and the qel-log tool against a private dlt-daemon, dlt-receive and
# dlt-convert. Tests skip themselves when the tools are not installed.
find_program(QEL_DLT_DAEMON_EXE dlt-daemon)
find_program(QEL_DLT_RECEIVE_EXE dlt-receive)
find_program(QEL_DLT_CONVERT_EXE dlt-convert)
set(QEL_DLT_TOOL_DEFINITIONS
    QEL_DLT_DAEMON="${QEL_DLT_DAEMON_EXE}"
    QEL_DLT_RECEIVE="${QEL_DLT_RECEIVE_EXE}"
    QEL_DLT_CONVERT="${QEL_DLT_CONVERT_EXE}")

qel_add_test(test_daemon_peers
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon/DaemonLoggerPeerTest.cpp
            ${CMAKE_CURRENT_SOURCE_DIR}/daemon/PrivateDaemon.cpp)
target_compile_definitions(test_daemon_peers PRIVATE ${QEL_DLT_TOOL_DEFINITIONS})

if(TARGET qel-log)
    qel_add_test(test_qel_log SHARED
        SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/daemon/QelLogToolTest.cpp
                ${CMAKE_CURRENT_SOURCE_DIR}/daemon/PrivateDaemon.cpp)
    target_compile_definitions(test_qel_log PRIVATE ${QEL_DLT_TOOL_DEFINITIONS}
        QEL_LOG_TOOL="$<TARGET_FILE:qel-log>")
    add_dependencies(test_qel_log qel-log)
endif()
