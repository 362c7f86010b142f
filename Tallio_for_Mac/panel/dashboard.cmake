# The dashboard model: account rows, the tightest limit, menu-bar fractions, today's figures
# and the week's days. Pure functions over the usage records.
tallio_component(panel dashboard
  SOURCES CompanionDashboard.cpp
  LINK tallio_model_core tallio_model_records tallio_model_prices)
