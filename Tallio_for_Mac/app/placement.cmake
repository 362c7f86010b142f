# Where the panel's popup opens relative to the tray icon.
tallio_component(app placement
  SOURCES PopupPlacement.cpp
  LINK Qt6::Core)
