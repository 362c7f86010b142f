# How long Quit waits for a carry-over of a large damaged history that is under way.
add_executable(tallio-carry-over-stop ${CMAKE_CURRENT_LIST_DIR}/CarryOverStopBench.cpp)
target_link_libraries(tallio-carry-over-stop PRIVATE tallio_history_pipeline tallio_history_memory tallio_platform_defaults nlohmann_json::nlohmann_json)
tallio_warnings(tallio-carry-over-stop)
