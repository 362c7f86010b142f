# Reading JSON into the program's JSON value: objects of many keys, against the library's own
# ordered parse.
add_executable(tallio_json_bench ${CMAKE_CURRENT_LIST_DIR}/JsonBench.cpp)
target_link_libraries(tallio_json_bench PRIVATE tallio_model_core tallio_bench_main)
tallio_warnings(tallio_json_bench)
