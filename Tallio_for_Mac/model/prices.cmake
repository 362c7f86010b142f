# The model price tables and the cost rule of the daily summaries.
tallio_component(model prices
  SOURCES ModelPrices.cpp
  LINK tallio_model_core PRIVATE Qt6::Core)
