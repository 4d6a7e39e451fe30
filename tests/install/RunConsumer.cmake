# Script mode: install, configure and build the consumer twice (CMake package, pkg-config), run.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
    endif()
    set(LAST_OUTPUT "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(mode cmake pkgconfig)
    set(bin ${WORK_DIR}/build-${mode})
    run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${bin} -DCMAKE_PREFIX_PATH=${prefix}
        -DCONSUMER_MODE=${mode} -DCMAKE_BUILD_TYPE=Release)
    run(${CMAKE_COMMAND} --build ${bin})
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ${bin}/consumer)
    if(NOT LAST_OUTPUT MATCHES "received: hello 42 from consumer::Main\ntender bytes: 2")
        message(FATAL_ERROR "unexpected output (${mode}): ${LAST_OUTPUT}")
    endif()
    # The consumer must run against the installed library, not the build tree's.
    run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib ldd ${bin}/consumer)
    if(NOT LAST_OUTPUT MATCHES "${prefix}/lib/libqel_logging_sh.so.1")
        message(FATAL_ERROR "consumer does not use the installed library: ${LAST_OUTPUT}")
    endif()
endforeach()
message(STATUS "install consumer: ok")
