# Opening the application at login: the LoginItemService interface over an XDG autostart
# entry.
tallio_component(platform autostart
  SOURCES LoginItem.cpp
  LINK PRIVATE tallio_platform_files Qt6::Core)
