# Persistent settings by key: the UserDefaults interface, a settings-file implementation (with
# its INI text) and an in-memory one for tests.
tallio_component(platform defaults
  SOURCES UserDefaults.cpp SettingsFileText.cpp
  LINK PRIVATE tallio_platform_files tallio_platform_log Qt6::Core)
