# Cloud sync values: the publish step's merge of a full window of daily values through a
# settings file, and the window filter.
add_executable(tallio_sync_values_bench ${CMAKE_CURRENT_LIST_DIR}/SyncValuesBench.cpp)
target_link_libraries(tallio_sync_values_bench PRIVATE tallio_sync_values Qt6::Core tallio_bench_main)
tallio_warnings(tallio_sync_values_bench)
