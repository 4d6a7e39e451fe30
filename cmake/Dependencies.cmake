# Every dependency comes from the system (Debian 12 packages); nothing is vendored.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS thread system regex iostreams)
find_package(ZLIB REQUIRED)
find_package(Protobuf REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
pkg_check_modules(DLT REQUIRED IMPORTED_TARGET automotive-dlt)

if(NOT TARGET protobuf::libprotobuf-lite)
    message(FATAL_ERROR "protobuf-lite runtime not found")
endif()

# Boost.Regex and Boost.Iostreams go into the library from their static archives where the
# system has them: their shared forms need ICU (Boost.Regex) and bzip2, xz and zstd
# (Boost.Iostreams), which the library never calls but every process that logs would load and
# relocate before main (more than a millisecond). The regex templates are compiled into the
# library's own units (BOOST_REGEX_NO_EXTERNAL_TEMPLATES), so the archives add only a few plain
# regex functions and the file descriptor device. QEL_BOOST_ARCHIVES lists the archives whose
# symbols the library keeps hidden; QEL_PC_BOOST_LIBS the shared Boost libraries it still links.
# Where the archives are not position independent, QEL_BOOST_ARCHIVES_INSIDE=OFF keeps the
# shared forms.
option(QEL_BOOST_ARCHIVES_INSIDE
       "Link Boost.Regex and Boost.Iostreams into the library from their static archives" ON)
add_library(qel_boost_compiled INTERFACE)
target_compile_definitions(qel_boost_compiled INTERFACE BOOST_REGEX_NO_EXTERNAL_TEMPLATES)
set(QEL_BOOST_ARCHIVES "")
set(QEL_PC_BOOST_LIBS "")
foreach(component regex iostreams)
    get_target_property(shared Boost::${component} LOCATION)
    get_filename_component(directory "${shared}" DIRECTORY)
    set(archive "${directory}/libboost_${component}.a")
    if(QEL_BOOST_ARCHIVES_INSIDE AND EXISTS "${archive}")
        target_link_libraries(qel_boost_compiled INTERFACE Boost::headers "${archive}")
        list(APPEND QEL_BOOST_ARCHIVES "libboost_${component}.a")
    else()
        target_link_libraries(qel_boost_compiled INTERFACE Boost::${component})
        string(APPEND QEL_PC_BOOST_LIBS "-lboost_${component} ")
    endif()
endforeach()
string(APPEND QEL_PC_BOOST_LIBS "-lboost_thread")
