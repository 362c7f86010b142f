# History store throughput: events per second in batches of 500, and the cost of a day's rebuild.
add_executable(tallio_history_store_bench ${CMAKE_CURRENT_LIST_DIR}/HistoryStoreBench.cpp)
target_link_libraries(tallio_history_store_bench PRIVATE tallio_history_store tallio_bench_main)
tallio_warnings(tallio_history_store_bench)
