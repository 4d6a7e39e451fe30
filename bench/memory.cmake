# Allocator functions of the library against the C library's own allocator: one executable with
# no memory tracker (global record only), and, when the tests are built, one with the stand-in
# tracker that provides per-thread records (global and per-thread records, block footers).
if(QEL_INTERPOSE_ALLOCATOR)
    add_executable(bench_memory_allocator ${CMAKE_CURRENT_LIST_DIR}/memory/AllocatorBench.cpp)
    target_link_libraries(bench_memory_allocator PRIVATE qel_logging_sh benchmark::benchmark)
    if(TARGET qel_test_thrmem)
        add_executable(bench_memory_allocator_thread_records
            ${CMAKE_CURRENT_LIST_DIR}/memory/AllocatorBench.cpp)
        target_link_libraries(bench_memory_allocator_thread_records PRIVATE
            qel_logging_sh qel_test_thrmem benchmark::benchmark)
        target_compile_definitions(bench_memory_allocator_thread_records PRIVATE
            QEL_BENCH_THREAD_RECORDS)
        target_include_directories(bench_memory_allocator_thread_records PRIVATE
            ${CMAKE_SOURCE_DIR}/tests)
    endif()
endif()
