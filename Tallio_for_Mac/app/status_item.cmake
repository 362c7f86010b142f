# The tray icon with the menu-bar picture, and the panel's popup (or window without a tray).
tallio_component(app status_item
  SOURCES CompanionStatusItem.cpp CompanionStatusItem.h
  LINK tallio_app_placement tallio_panel_state_source tallio_panel_style Qt6::Widgets)
set_target_properties(tallio_app_status_item PROPERTIES AUTOMOC ON)
