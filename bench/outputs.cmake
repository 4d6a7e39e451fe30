# The file and callback outputs side by side with libdlt's file mode and spdlog, plus the floor
# of a bare write(2) per record.
find_package(spdlog REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QEL_BENCH_DLT REQUIRED IMPORTED_TARGET automotive-dlt)
add_executable(bench_outputs ${CMAKE_CURRENT_LIST_DIR}/outputs/OutputsBench.cpp)
target_link_libraries(bench_outputs PRIVATE qel_logging_sh benchmark::benchmark spdlog::spdlog
                      PkgConfig::QEL_BENCH_DLT Threads::Threads)
# The benchmark replaces operator new/delete with malloc/free to count allocations.
target_compile_options(bench_outputs PRIVATE -Wno-mismatched-new-delete)
