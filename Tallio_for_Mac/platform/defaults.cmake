# Persistent settings by key: the UserDefaults interface, a settings-file implementation (its
# INI text, and reads and whole-file replacements of a regular file) and an in-memory one for tests.
tallio_component(platform defaults
  SOURCES UserDefaults.cpp SettingsFileText.cpp RegularFile.cpp
  LINK PRIVATE Qt6::Core)
