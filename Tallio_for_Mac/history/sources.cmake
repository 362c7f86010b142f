# The local coding agents whose session logs are imported, and where their logs live; the
# application finds the folders, the panel shows them.
tallio_component(history sources
  SOURCES CompanionLogSource.cpp)
