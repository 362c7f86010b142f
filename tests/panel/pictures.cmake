# Pictures of the panel for people to look at (both pages, the pixel primitives, the tray
# images), written to build/artifacts/ or to --out DIR. A program, not a test: the tests check
# what the pictures show. scripts/test runs it after the suite.
add_executable(tallio-panel-pictures ${CMAKE_CURRENT_LIST_DIR}/PanelPictures.cpp)
target_link_libraries(tallio-panel-pictures PRIVATE tallio_panel_views tallio_history_memory)
target_compile_definitions(tallio-panel-pictures PRIVATE TALLIO_ARTIFACTS_DIR="${CMAKE_BINARY_DIR}/artifacts")
tallio_warnings(tallio-panel-pictures)
