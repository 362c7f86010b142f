# The import benchmark: a deterministic generator of realistic log trees, and the real
# import run over a home folder's log folders, timed, with its results as JSON.
add_executable(tallio-log-tree ${CMAKE_CURRENT_LIST_DIR}/LogTreeGenerator.cpp)
tallio_warnings(tallio-log-tree)

add_executable(tallio-import-bench ${CMAKE_CURRENT_LIST_DIR}/ImportBench.cpp)
target_link_libraries(tallio-import-bench PRIVATE tallio_history_import tallio_history_memory tallio_history_sources tallio_platform_defaults nlohmann_json::nlohmann_json)
tallio_warnings(tallio-import-bench)

# What SQLite alone takes to store a history's events as a first import does: the floor under
# the import's writing thread.
add_executable(tallio-sqlite-floor ${CMAKE_CURRENT_LIST_DIR}/SQLiteFloorBench.cpp)
target_link_libraries(tallio-sqlite-floor PRIVATE tallio_history_store tallio_history_memory nlohmann_json::nlohmann_json)
tallio_warnings(tallio-sqlite-floor)
