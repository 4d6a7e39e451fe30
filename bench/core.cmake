add_executable(bench_core ${CMAKE_CURRENT_LIST_DIR}/core/RecordPathBench.cpp)
target_link_libraries(bench_core PRIVATE qel_logging_sh benchmark::benchmark Threads::Threads)
