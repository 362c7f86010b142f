# A provider's answer far over the request step's cap (200 MB, 800 MB), fetched through the
# real client from a loopback server, with the process's peak memory.
add_executable(tallio-provider-reply-bench ${CMAKE_CURRENT_LIST_DIR}/ProviderReplyBench.cpp)
target_link_libraries(tallio-provider-reply-bench PRIVATE tallio_providers_core tallio_providers_test_support
  tallio_test_support tallio_history_memory nlohmann_json::nlohmann_json)
tallio_warnings(tallio-provider-reply-bench)
