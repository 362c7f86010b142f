# The Claude subscription client: the usage and profile documents of the Claude subscription
# API, their mapping into the anthropic account's limits, reset credits and weekly shares, and
# the fetch for the Claude Code sign-in.
tallio_component(providers claude
  SOURCES ClaudeOAuthUsageResponse.cpp ClaudeLimitMapping.cpp ClaudeOAuthProfileResponse.cpp
          ClaudeOAuthUsageClient.cpp
  LINK tallio_providers_core tallio_providers_text tallio_model_records PRIVATE Qt6::Core)
