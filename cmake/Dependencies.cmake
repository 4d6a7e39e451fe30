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
