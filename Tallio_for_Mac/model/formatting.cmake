# Display formatting that the log import, the provider clients and the panel share;
# it needs only Qt Core and ICU, never Qt Gui.
tallio_component(model formatting
  SOURCES CompanionFormatting.cpp
  LINK tallio_model_core tallio_model_records PRIVATE Qt6::Core ICU::uc ICU::i18n)
