# The revision recorded in the library's version records comes from git at configure time.
find_package(Git QUIET)
set(QEL_REVISION "0000000")
if(GIT_FOUND AND EXISTS ${CMAKE_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _res)
    if(_res EQUAL 0 AND _rev)
        set(QEL_REVISION ${_rev})
    endif()
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/BuildInfo.h.in
    ${QEL_GENERATED_DIR}/qel/base/version/BuildInfo.h @ONLY)
