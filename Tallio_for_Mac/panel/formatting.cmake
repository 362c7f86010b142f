# Display formatting that the log import and the provider clients share with the panel;
# it needs only Qt Core and ICU, never Qt Gui.
tallio_component(panel formatting
  SOURCES CompanionFormatting.cpp
  LINK tallio_model_core tallio_model_records PRIVATE Qt6::Core ICU::uc ICU::i18n)
