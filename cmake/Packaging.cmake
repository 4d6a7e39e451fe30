# What an installation looks like: stripped binaries by default, man pages generated from the
# tools' own --help and --version.
#
# Included before the subdirectories: the install rule below must run before theirs.

# The default build carries full debug information (about twenty times the size of the code);
# an installation is for running, so it is stripped unless asked otherwise. Debian's build
# turns this off to split the debug information into its own package; `cmake --install --strip`
# strips whatever the setting.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(_qel_strip_default OFF)
else()
    set(_qel_strip_default ON)
endif()
option(QEL_INSTALL_STRIP "Strip the installed library, tools and plugin" ${_qel_strip_default})
if(QEL_INSTALL_STRIP)
    install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()")
endif()

# Man pages are generated from the tools' --help and --version (help2man), so that the two can
# not tell different stories. Without help2man the tools are built and installed without them.
# Sanitizer builds are never installed and leave them out.
if(NOT QEL_SANITIZE AND NOT QEL_TSAN)
    find_program(QEL_HELP2MAN help2man)
    if(NOT QEL_HELP2MAN)
        message(STATUS "man pages: not generated (needs help2man; scripts/deps.sh installs it)")
    endif()
endif()

# qel_add_man_page(<tool target> "<one-line description>"): <tool>.1 from the tool's output and
# the hand-written sections in docs/man/<tool>.h2m, installed into man1.
function(qel_add_man_page tool description)
    if(NOT QEL_HELP2MAN)
        return()
    endif()
    set(include ${CMAKE_SOURCE_DIR}/docs/man/${tool}.h2m)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/${tool}.1)
    add_custom_command(OUTPUT ${page}
        COMMAND ${QEL_HELP2MAN} --no-info --section=1 --name=${description}
            "--version-string=${tool} (qel logging) ${PROJECT_VERSION}"
            --include=${include} --output=${page} $<TARGET_FILE:${tool}>
        DEPENDS ${tool} ${include}
        COMMENT "Generating the man page ${tool}(1)"
        VERBATIM)
    add_custom_target(${tool}-man ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
