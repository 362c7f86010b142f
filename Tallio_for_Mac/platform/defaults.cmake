# Persistent settings by key: the UserDefaults interface, a settings-file implementation
# and an in-memory one for tests.
tallio_component(platform defaults
  SOURCES UserDefaults.cpp
  LINK PRIVATE Qt6::Core)
