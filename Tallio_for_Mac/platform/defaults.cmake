# Persistent settings by key: the UserDefaults interface, a settings-file implementation (with
# its INI text) and an in-memory one for tests.
tallio_component(platform defaults
  SOURCES UserDefaults.cpp SettingsFileText.cpp
  LINK PRIVATE tallio_platform_files Qt6::Core)
