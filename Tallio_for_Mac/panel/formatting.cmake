# Display formatting that the log import and the provider clients share with the panel;
# it needs only Qt Core, never Qt Gui.
tallio_component(panel formatting
  SOURCES CompanionFormatting.cpp
  LINK PRIVATE Qt6::Core)
