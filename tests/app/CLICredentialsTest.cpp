// The command-line tools' credential files, read from a temporary home folder.

#include "app/CompanionCLICredentials.h"

#include "support/TestSupport.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tallio {
namespace {

using test::TempDir;
using test::writeFile;

enum class Tool { codex, claude };

struct Expected {
    std::string accessToken;
    std::optional<std::string> refreshToken{};
    std::optional<double> expiresAtUnix{};
    std::optional<std::string> accountID{};
    std::optional<std::string> email{};
};

struct DocumentCase {
    const char* name;
    Tool tool;
    const char* document;
    std::optional<Expected> expected;
};

void expectCredential(const std::optional<ProviderCredential>& actual, const std::optional<Expected>& expected,
                      ProviderAuthenticationMethod method) {
    ASSERT_EQ(actual.has_value(), expected.has_value());
    if (!actual) return;
    EXPECT_EQ(actual->method, method);
    EXPECT_EQ(actual->accessToken, expected->accessToken);
    EXPECT_EQ(actual->refreshToken, expected->refreshToken);
    EXPECT_EQ(actual->accountID, expected->accountID);
    EXPECT_EQ(actual->email, expected->email);
    ASSERT_EQ(actual->expiresAt.has_value(), expected->expiresAtUnix.has_value());
    if (actual->expiresAt) {
        EXPECT_DOUBLE_EQ(actual->expiresAt->unixSeconds(), *expected->expiresAtUnix);
    }
}

const DocumentCase documentCases[] = {
    // Codex auth documents.
    {"codex nested tokens, email from the top", Tool::codex,
     R"({"email":"me@example.com","tokens":{"access_token":"a1","refresh_token":"r1","account_id":"acct","email":"inner@x"}})",
     Expected{"a1", "r1", {}, "acct", "me@example.com"}},
    {"codex tokens at the top level", Tool::codex, R"({"access_token":"a2","account_id":"acct2"})",
     Expected{"a2", {}, {}, "acct2", {}}},
    {"codex empty tokens object does not fall back", Tool::codex, R"({"tokens":{},"access_token":"top"})", {}},
    {"codex tokens as text falls back", Tool::codex, R"({"tokens":"x","access_token":"top"})", Expected{"top"}},
    {"codex tokens null falls back", Tool::codex, R"({"tokens":null,"access_token":"top"})", Expected{"top"}},
    {"codex empty access token", Tool::codex, R"({"tokens":{"access_token":""}})", {}},
    {"codex access token a number", Tool::codex, R"({"tokens":{"access_token":42}})", {}},
    {"codex access token null", Tool::codex, R"({"tokens":{"access_token":null}})", {}},
    {"codex wrong-typed optional values are absent", Tool::codex,
     R"({"email":7,"tokens":{"access_token":"a3","refresh_token":false,"account_id":[]}})", Expected{"a3"}},
    {"codex texts kept exactly", Tool::codex, R"({"tokens":{"access_token":" Tok \u00e9 "}})",
     Expected{" Tok \xC3\xA9 "}},
    // Claude Code credential documents.
    {"claude nested sign-in", Tool::claude,
     R"({"claudeAiOauth":{"accessToken":"c1","refreshToken":"cr","expiresAt":1735689600000,"email":"no"}})",
     Expected{"c1", "cr", 1735689600.0}},
    {"claude fractional milliseconds", Tool::claude, R"({"accessToken":"c2","expiresAt":1735689600123.5})",
     Expected{"c2", {}, 1735689600.1235}},
    {"claude expiry as digit text is no expiry", Tool::claude,
     R"({"claudeAiOauth":{"accessToken":"c3","expiresAt":"1735689600000"}})", Expected{"c3"}},
    {"claude expiry as flag is no expiry", Tool::claude, R"({"accessToken":"c4","expiresAt":true})", Expected{"c4"}},
    {"claude empty sign-in object does not fall back", Tool::claude, R"({"claudeAiOauth":{},"accessToken":"top"})", {}},
    {"claude sign-in as null falls back", Tool::claude, R"({"claudeAiOauth":null,"accessToken":"top"})",
     Expected{"top"}},
    {"claude empty access token", Tool::claude, R"({"claudeAiOauth":{"accessToken":""}})", {}},
    {"claude access token a number", Tool::claude, R"({"accessToken":1})", {}},
    // The document rule, for both parsers.
    {"codex not JSON", Tool::codex, "access_token=abc", {}},
    {"claude not JSON", Tool::claude, "{\"accessToken\":\"c\"", {}},
    {"codex top-level list", Tool::codex, R"([{"access_token":"a"}])", {}},
    {"claude top-level text", Tool::claude, R"("token")", {}},
    {"codex empty object", Tool::codex, "{}", {}},
    {"claude empty bytes", Tool::claude, "", {}},
    {"claude invalid UTF-8", Tool::claude, "{\"accessToken\":\"\xFF\"}", {}},
};

TEST(CLICredentialsTest, DocumentsYieldTheirCredentials) {
    for (const DocumentCase& c : documentCases) {
        SCOPED_TRACE(c.name);
        if (c.tool == Tool::codex) {
            expectCredential(CompanionCLICredentials::codexCredential(c.document), c.expected,
                             ProviderAuthenticationMethod::oauth);
        } else {
            expectCredential(CompanionCLICredentials::claudeCredential(c.document), c.expected,
                             ProviderAuthenticationMethod::oauth);
        }
    }
}

// A sign-in nested far too deep to copy is no document, never a crash.
TEST(CLICredentialsTest, DeeplyNestedDocumentsYieldNothing) {
    std::string nested;
    for (int i = 0; i < 100000; ++i) nested += R"({"a":)";
    nested += "1" + std::string(100000, '}');
    const std::string arrays = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(CompanionCLICredentials::codexCredential(R"({"tokens":)" + nested + "}"));
    EXPECT_FALSE(CompanionCLICredentials::claudeCredential(R"({"claudeAiOauth":)" + nested + "}"));
    EXPECT_FALSE(CompanionCLICredentials::claudeCredential(R"({"accessToken":"c","x":)" + arrays + "}"));
}

struct GrokCase {
    const char* name;
    std::map<std::string, std::string> files;  // relative path -> contents
    std::optional<std::string> token;
};

const GrokCase grokCases[] = {
    {"no files", {}, {}},
    {"access_token in the first file", {{".grok/credentials.json", R"({"access_token":"g1","token":"other"})"}}, "g1"},
    {"a number does not stop the search for a text",
     {{".grok/credentials.json", R"({"access_token":5,"accessToken":"g2"})"}},
     "g2"},
    {"token is the last key tried", {{".grok/credentials.json", R"({"access_token":null,"token":"g3"})"}}, "g3"},
    {"an empty first text moves to the next file",
     {{".grok/credentials.json", R"({"access_token":"","token":"ignored"})"},
      {".config/grok/credentials.json", R"({"accessToken":"g4"})"}},
     "g4"},
    {"the first file wins",
     {{".grok/credentials.json", R"({"token":"first"})"}, {".config/grok/credentials.json", R"({"token":"second"})"}},
     "first"},
    {"a broken first file moves to the next",
     {{".grok/credentials.json", "[1,2]"}, {".config/grok/credentials.json", R"({"token":"g5"})"}},
     "g5"},
    {"an empty object yields nothing", {{".config/grok/credentials.json", "{}"}}, {}},
    {"no key held a text", {{".grok/credentials.json", R"({"access_token":1,"accessToken":{},"token":[]})"}}, {}},
};

TEST(CLICredentialsTest, GrokFilesAreTriedInOrder) {
    for (const GrokCase& c : grokCases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        for (const auto& [path, contents] : c.files) writeFile(home / path, contents);
        const auto found = CompanionCLICredentials(home.path()).grokCredential();
        ASSERT_EQ(found.has_value(), c.token.has_value());
        if (!found) continue;
        EXPECT_EQ(found->provider, UsageProviderKind::grok);
        EXPECT_EQ(found->credential.method, ProviderAuthenticationMethod::adminAPIKey);
        EXPECT_EQ(found->credential.accessToken, *c.token);
        EXPECT_FALSE(found->credential.refreshToken || found->credential.expiresAt || found->credential.accountID ||
                     found->credential.email);
    }
}

// Whatever sits where a credential file should be, reading it never blocks and yields either
// the bytes of a regular file or nothing.
TEST(CLICredentialsTest, OnlyRegularFilesAreRead) {
    TempDir home;
    const CompanionCLICredentials credentials(home.path());
    writeFile(home / ".codex/auth.json", R"({"access_token":"x"})");
    std::filesystem::create_directories(home / ".claude/.credentials.json");
    std::filesystem::create_directories(home / ".grok");
    ASSERT_EQ(mkfifo((home / ".grok/credentials.json").c_str(), 0600), 0);
    std::filesystem::create_directories(home / ".config/claude");
    std::filesystem::create_symlink(home / "missing", home / ".config/claude/.credentials.json");
    writeFile(home / ".config/grok/credentials.json", std::string(2 << 20, ' ') + R"({"token":"huge"})");
    std::filesystem::create_symlink("/dev/zero", home / "zero");

    EXPECT_EQ(credentials.readFile(".codex/auth.json"), R"({"access_token":"x"})");
    EXPECT_EQ(credentials.readFile(".claude/.credentials.json"), std::nullopt) << "a folder";
    EXPECT_EQ(credentials.readFile(".grok/credentials.json"), std::nullopt) << "a pipe";
    EXPECT_EQ(credentials.readFile(".config/claude/.credentials.json"), std::nullopt) << "a dangling link";
    EXPECT_EQ(credentials.readFile(".config/grok/credentials.json"), std::nullopt) << "far too large";
    EXPECT_EQ(credentials.readFile("zero"), std::nullopt) << "a device";
    EXPECT_EQ(credentials.readFile("nothing/here"), std::nullopt);
    EXPECT_FALSE(credentials.grokCredential().has_value());

    // Permissions do not bind the superuser, so this case only means something for other users.
    if (geteuid() != 0) {
        std::filesystem::permissions(home / ".codex/auth.json", std::filesystem::perms::none);
        EXPECT_EQ(credentials.readFile(".codex/auth.json"), std::nullopt) << "not permitted";
    }
}

TEST(CLICredentialsTest, CurrentUserIsTheHomeFolder) {
    test::ScopedEnv home("HOME", "/tmp/someone");
    EXPECT_EQ(CompanionCLICredentials::forCurrentUser().homeDirectory(), "/tmp/someone");
    test::ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_FALSE(CompanionCLICredentials::forCurrentUser().homeDirectory().empty());
}

}  // namespace
}  // namespace tallio
