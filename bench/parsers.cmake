# Throughput of the session log line parser (MB/s over realistic lines).
add_executable(tallio_parsers_bench ${CMAKE_CURRENT_LIST_DIR}/ParsersBench.cpp)
target_link_libraries(tallio_parsers_bench PRIVATE tallio_history_parsers tallio_bench_main)
tallio_warnings(tallio_parsers_bench)
