# The executable: one copy per user, the tray icon and its panel over the companion state.
add_executable(tallio-companion main.cpp)
target_link_libraries(tallio-companion PRIVATE tallio_app_shell tallio_app_cloud_account tallio_app_status_item tallio_panel_style tallio_panel_views tallio_platform_instance tallio_history_memory Qt6::Widgets)
tallio_warnings(tallio-companion)
# Where scripts/run and the benchmarks find it.
set_target_properties(tallio-companion PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
qt_add_resources(tallio-companion application_icon
  PREFIX /icons
  BASE ${PROJECT_SOURCE_DIR}/resources/icons
  FILES ${PROJECT_SOURCE_DIR}/resources/icons/com.fernwick.Tallio.Companion.png)

include(GNUInstallDirs)
install(TARGETS tallio-companion RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/resources/com.fernwick.Tallio.Companion.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/com.fernwick.Tallio.Companion.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/com.fernwick.Tallio.Companion.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
