# The main of the Google Benchmark programs, which sets the process's memory as the
# application does; linking it brings the benchmark library.
add_library(tallio_bench_main STATIC ${CMAKE_CURRENT_LIST_DIR}/BenchMain.cpp)
target_link_libraries(tallio_bench_main PUBLIC benchmark::benchmark PRIVATE tallio_history_memory)
tallio_warnings(tallio_bench_main)
