# Number and date texts of provider documents, and the display-text helpers the provider
# clients share (trimming, word capitalization, whole amounts).
tallio_component(providers text
  SOURCES ProviderTextValues.cpp
  LINK tallio_model_core PRIVATE Qt6::Core)
