# The model price tables and the cost rule of the daily summaries.
tallio_component(model prices
  SOURCES ModelPrices.cpp ResolvedUsageCost.cpp
  LINK tallio_model_core tallio_model_records PRIVATE Qt6::Core)
