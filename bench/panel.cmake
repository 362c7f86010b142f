# Opening the panel with 8 accounts of 6 limits and a year of daily rows, offscreen, and
# which views repaint after one state change.
add_executable(tallio-panel-bench ${CMAKE_CURRENT_LIST_DIR}/PanelBench.cpp)
target_include_directories(tallio-panel-bench PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(tallio-panel-bench PRIVATE tallio_panel_views tallio_history_memory)
tallio_warnings(tallio-panel-bench)
