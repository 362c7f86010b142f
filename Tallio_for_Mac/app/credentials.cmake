# The command-line tools' sign-ins: the Codex, Claude Code and Grok credential files, and the
# Claude Code item of the keyring over the Secret Service (libsecret), read on a thread of its own.
tallio_component(app credentials
  SOURCES CompanionCLICredentials.cpp ClaudeKeychain.cpp
  LINK tallio_model_records tallio_platform_files Qt6::Core QCoro6::Core PRIVATE tallio_platform_keyring nlohmann_json::nlohmann_json)
