#include "providers/ProviderHTTPClient.h"
#include "providers/ProviderUsageResult.h"
#include "providers/UsageProviderError.h"

#include <QTimer>
#include <QtGlobal>

#include "ProviderTestSupport.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallio {
namespace {

using test::awaitTask;
using test::FixtureReply;
using test::LocalHTTPServer;
using test::RawHTTPServer;

// A small document in the style of the providers' reports: {"data": [{"name": .., "count": ..}]}.
struct Item final {
    std::string name;
    int64_t count = 0;
    static Item decode(const JsonDecoder& d) {
        d.requireObject();
        return Item{d.decode<std::string>("name"), d.decode<int64_t>("count")};
    }
};

struct Report final {
    std::vector<Item> data;
    static Report decode(const JsonDecoder& d) { return Report{d.decode<std::vector<Item>>("data")}; }
};

constexpr const char* kReportBody = R"({"data": [{"name": "gpt", "count": 3}], "extra": true})";

ProviderRequest requestTo(const QUrl& origin, const QString& path) {
    ProviderRequest request;
    request.url = providerURL(origin, path);
    request.setHeader("Authorization", "Bearer secret-token").setHeader("Accept", "application/json");
    return request;
}

// --- descriptions ---------------------------------------------------------------------------

TEST(ProviderErrorTest, DescriptionsAreTheFixedSentences) {
    const std::pair<UsageProviderError, std::string> cases[] = {
        {UsageProviderError::requestFailed(503, ""), "Provider request failed (503): "},
        {UsageProviderError::requestFailed(429, "Slow down"), "Provider request failed (429): Slow down"},
        {UsageProviderError::requestFailed(-1, "x"), "Provider request failed (-1): x"},
        {UsageProviderError::decodingFailed(""), "The usage response could not be read: "},
        {UsageProviderError::decodingFailed("No Z.ai quota windows were returned."),
         "The usage response could not be read: No Z.ai quota windows were returned."},
        {UsageProviderError::invalidResponse(), "The provider returned an invalid response."},
        {UsageProviderError::credentialMissing(), "The Admin API key is missing."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.errorDescription(), text);
        EXPECT_STREQ(error.what(), text.c_str());
    }
}

TEST(ProviderErrorTest, LongProviderTextsAreCutWithoutSplittingCharacters) {
    std::string message;
    for (int i = 0; i < 600; ++i) message += "é";  // two bytes each
    const UsageProviderError error = UsageProviderError::requestFailed(500, message);
    std::string expected;
    for (int i = 0; i < 500; ++i) expected += "é";
    EXPECT_EQ(error.message(), expected + "…");
    EXPECT_EQ(limitProviderErrorText(std::string(500, 'a')), std::string(500, 'a'));
}

TEST(ProviderErrorTest, RateLimitAndUnauthorizedTestsHoldOnlyForTheirStatus) {
    struct Case {
        std::exception_ptr error;
        bool rateLimited;
        bool unauthorized;
    };
    const Case cases[] = {
        {std::make_exception_ptr(UsageProviderError::requestFailed(429, "")), true, false},
        {std::make_exception_ptr(UsageProviderError::requestFailed(401, "")), false, true},
        {std::make_exception_ptr(UsageProviderError::requestFailed(500, "")), false, false},
        {std::make_exception_ptr(UsageProviderError::decodingFailed("429")), false, false},
        {std::make_exception_ptr(UsageProviderError::invalidResponse()), false, false},
        {std::make_exception_ptr(ProviderTransportError(ProviderTransportError::Kind::timedOut,
                                                        QNetworkReply::OperationCanceledError, "timed out")),
         false, false},
        {std::make_exception_ptr(std::runtime_error("401")), false, false},
        {std::make_exception_ptr(42), false, false},
        {nullptr, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isRateLimitedProviderError(c.error), c.rateLimited);
        EXPECT_EQ(isUnauthorizedProviderError(c.error), c.unauthorized);
    }
}

TEST(ProviderErrorTest, CodingPathsAndDecodingErrorsReadAsOneLine) {
    EXPECT_EQ(describeCodingPath({}), "response");
    EXPECT_EQ(describeCodingPath({CodingKey::key("")}), "response");
    EXPECT_EQ(describeCodingPath({CodingKey::key(""), CodingKey::key("")}), ".");
    EXPECT_EQ(describeCodingPath({CodingKey::key("data"), CodingKey::index(0), CodingKey::key("a.b")}),
              "data.Index 0.a.b");
    EXPECT_EQ(describeDecodingError(std::runtime_error("The network connection was lost.")),
              "The network connection was lost.");
    EXPECT_EQ(describeDecodingError(DecodingError(DecodingError::Kind::keyNotFound,
                                                  {CodingKey::key("data"), CodingKey::key("id")}, "ignored")),
              "Missing field data.id.");
}

// --- the request step over loopback HTTP -----------------------------------------------------

class RequestStepTest : public ::testing::Test {
protected:
    LocalHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
};

struct StatusCase {
    const char* name;
    int status;
    std::string body;
    // Expected: a report with one item, or this error.
    std::optional<UsageProviderError::Case> errorCase;
    std::string description;
};

TEST_F(RequestStepTest, StatusesAndBodiesGiveTheRecordOrTheirError) {
    const std::string longMessage(2000, 'm');
    const StatusCase cases[] = {
        {"199", 199, "", UsageProviderError::Case::requestFailed, "Provider request failed (199): Informational"},
        {"200", 200, kReportBody, std::nullopt, ""},
        {"204 empty", 204, "", UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: Invalid value at response: The given data was not valid JSON."},
        {"299", 299, kReportBody, std::nullopt, ""},
        {"300", 300, kReportBody, UsageProviderError::Case::requestFailed,
         "Provider request failed (300): Multiple Choices"},
        {"401 not JSON", 401, "<html>no</html>", UsageProviderError::Case::requestFailed,
         "Provider request failed (401): Unauthorized"},
        {"429 envelope", 429, R"({"error": {"message": "Rate limit reached", "type": "x"}})",
         UsageProviderError::Case::requestFailed, "Provider request failed (429): Rate limit reached"},
        {"500 envelope", 500, R"({"error": {"message": "Boom"}})", UsageProviderError::Case::requestFailed,
         "Provider request failed (500): Boom"},
        {"500 no envelope", 500, R"({"detail": "Boom"})", UsageProviderError::Case::requestFailed,
         "Provider request failed (500): Internal Server Error"},
        {"500 empty body", 500, "", UsageProviderError::Case::requestFailed,
         "Provider request failed (500): Internal Server Error"},
        {"503 empty message", 503, R"({"error": {"message": ""}})", UsageProviderError::Case::requestFailed,
         "Provider request failed (503): "},
        {"error as a string", 400, R"({"error": "bad"})", UsageProviderError::Case::requestFailed,
         "Provider request failed (400): Bad Request"},
        {"error without message", 400, R"({"error": {"code": 7}})", UsageProviderError::Case::requestFailed,
         "Provider request failed (400): Bad Request"},
        {"message not a text", 403, R"({"error": {"message": 7}})", UsageProviderError::Case::requestFailed,
         "Provider request failed (403): Forbidden"},
        {"status without a phrase", 599, "", UsageProviderError::Case::requestFailed,
         "Provider request failed (599): Server Error"},
        {"long message", 500, R"({"error": {"message": ")" + longMessage + R"("}})",
         UsageProviderError::Case::requestFailed, "Provider request failed (500): " + std::string(500, 'm') + "…"},
        {"200 not JSON", 200, "hello", UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: Invalid value at response: The given data was not valid JSON."},
        {"200 missing key", 200, R"({"items": []})", UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: Missing field data."},
        {"200 missing key in a list", 200, R"({"data": [{"count": 1}]})", UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: Missing field data.Index 0.name."},
        {"200 wrong type", 200, R"({"data": 5})", UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: Unexpected value at data: Expected to decode Array<Any> but found "
         "number instead."},
        {"200 null value", 200, R"({"data": [{"name": null, "count": 1}]})", UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: Missing value at data.Index 0.name: Expected String value but "
         "found null instead."},
        {"200 number out of range", 200, R"({"data": [{"name": "a", "count": 1e30}]})",
         UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: Invalid value at data.Index 0.count: Parsed JSON number <1e+30> "
         "does not fit in Int."},
        {"200 null document", 200, "null", UsageProviderError::Case::decodingFailed,
         "The usage response could not be read: Missing value at response: Expected Dictionary<String, Any> "
         "value but found null instead."},
    };
    for (const StatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/case/") + std::to_string(&c - cases);
        server.reply(path, c.status, c.body);
        const auto outcome = awaitTask(client.fetchProviderJSON<Report>(requestTo(server.origin(), path.c_str())));
        if (!c.errorCase) {
            ASSERT_TRUE(outcome.value);
            ASSERT_EQ(outcome.value->data.size(), 1u);
            EXPECT_EQ(outcome.value->data[0].name, "gpt");
            EXPECT_EQ(outcome.value->data[0].count, 3);
            continue;
        }
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorCase(), *c.errorCase);
        EXPECT_EQ(error->errorDescription(), c.description);
        if (error->errorCase() == UsageProviderError::Case::requestFailed) {
            EXPECT_EQ(error->statusCode(), c.status);
        }
        EXPECT_EQ(isRateLimitedProviderError(outcome.error), c.status == 429);
        EXPECT_EQ(isUnauthorizedProviderError(outcome.error), c.status == 401);
    }
}

TEST_F(RequestStepTest, OptionalFormTakesNullAsNoDocument) {
    server.reply("/null", 200, "null");
    server.reply("/report", 200, kReportBody);
    server.reply("/broken", 200, R"({"data": {}})");
    server.reply("/refused", 404, "");

    const auto absent = awaitTask(client.fetchOptionalProviderJSON<Report>(requestTo(server.origin(), "/null")));
    ASSERT_TRUE(absent.value);
    EXPECT_FALSE(*absent.value);

    const auto present = awaitTask(client.fetchOptionalProviderJSON<Report>(requestTo(server.origin(), "/report")));
    ASSERT_TRUE(present.value && *present.value);
    EXPECT_EQ((*present.value)->data.size(), 1u);

    const auto broken = awaitTask(client.fetchOptionalProviderJSON<Report>(requestTo(server.origin(), "/broken")));
    const auto* decoding = broken.errorAs<UsageProviderError>();
    ASSERT_NE(decoding, nullptr);
    EXPECT_EQ(decoding->detail(),
              "Unexpected value at data: Expected to decode Array<Any> but found dictionary instead.");

    const auto refused = awaitTask(client.fetchOptionalProviderJSON<Report>(requestTo(server.origin(), "/refused")));
    const auto* failed = refused.errorAs<UsageProviderError>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->errorDescription(), "Provider request failed (404): Not Found");
}

TEST_F(RequestStepTest, SendsTheRequestAsPrepared) {
    server.reply("/teams/filtered-usage-events", 200, kReportBody);
    ProviderRequest request;
    request.url = providerURL(server.origin(), "/teams/filtered-usage-events?group_by%5B%5D=model&start=a%20b");
    request.method = "POST";
    request.setHeader("Content-Type", "application/json").setHeader("x-api-key", "key-1");
    request.setHeader("User-Agent", "claude-cli/2.1.283 (external, cli)");
    request.body = R"({"page":1})";

    ASSERT_TRUE(awaitTask(client.fetchProviderJSON<Report>(request)).value);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const test::RecordedRequest& seen = requests[0];
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, "/teams/filtered-usage-events");
    EXPECT_EQ(seen.query, (std::multimap<std::string, std::string>{{"group_by[]", "model"}, {"start", "a b"}}));
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("x-api-key"), "key-1");
    EXPECT_EQ(seen.header("User-Agent"), "claude-cli/2.1.283 (external, cli)");
    EXPECT_EQ(seen.body, R"({"page":1})");

    // No cache headers of the client's own, on a read either.
    ASSERT_TRUE(
        awaitTask(client.fetchProviderJSON<Report>(requestTo(server.origin(), "/teams/filtered-usage-events"))).value);
    for (const test::RecordedRequest& sent : server.requests()) {
        EXPECT_FALSE(sent.header("Cache-Control")) << sent.method;
        EXPECT_FALSE(sent.header("Pragma")) << sent.method;
    }
}

std::string rawAnswer(const std::string& body, int status = 200) {
    return "HTTP/1.1 " + std::to_string(status) +
           " OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

// A report padded to exactly `size` bytes.
std::string paddedReport(size_t size) {
    const std::string head = R"({"data": [{"name": "gpt", "count": 3}], "pad": ")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

// Served as written, without the compression a library server would choose.
TEST(RequestStepRawTest, OversizedAndDeeplyNestedBodiesAreDecodingFailures) {
    constexpr size_t kCap = size_t(kMaximumProviderResponseBytes);
    const std::string tooLarge = "The usage response could not be read: The response is larger than 4 MiB.";
    const std::string bigChunk(kCap + 4096, ' ');
    char chunkSize[32];
    std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", bigChunk.size());
    const struct {
        const char* name;
        std::string answer;
        std::string description;  // empty: the report decodes
    } cases[] = {
        {"at the cap", rawAnswer(paddedReport(kCap)), ""},
        {"one byte over", rawAnswer(paddedReport(kCap + 1)), tooLarge},
        {"an error far over", rawAnswer(std::string(3 * kCap, ' '), 500), tooLarge},
        // Without a declared length the body is cut off as it arrives.
        {"chunked, over",
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(chunkSize) + bigChunk + "\r\n0\r\n\r\n",
         tooLarge},
        {"100,000 nested arrays", rawAnswer(std::string(100000, '[') + std::string(100000, ']')),
         "The usage response could not be read: Invalid value at response: The given data nests deeper than 512 "
         "levels."},
    };
    RawHTTPServer server;
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("/size/") + std::to_string(&c - cases);
        server.reply(path, {c.answer});
        const auto outcome = awaitTask(client.fetchProviderJSON<Report>(requestTo(server.origin(), path.c_str())));
        if (c.description.empty()) {
            ASSERT_TRUE(outcome.value);
            EXPECT_EQ(outcome.value->data.at(0).count, 3);
            continue;
        }
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorDescription(), c.description);
    }
}

// A body over the cap is not read much past it, whatever its size, framing or status: the
// server counts the body bytes its connection took before the client closed it, which besides
// what the client read holds what the kernel's socket buffers took (a few MB here; the system's
// limits allow tens of MB). A declared length over the cap is refused as soon as the head arrives,
// not once the client's idle limit has passed. Qt reads a 401 or 407 answer whole before it
// hands any of it over, so those are left out.
TEST(RequestStepRawTest, AnOversizedBodyIsNotReadPastTheCap) {
    using Framing = test::LargeBodyServer::Framing;
    constexpr int64_t kBody = int64_t(160) << 20;
    constexpr int64_t kReadAtMost = int64_t(48) << 20;
    const struct {
        const char* name;
        int status;
        Framing framing;
        QByteArray method;
        const char* path = "/large";
    } cases[] = {
        {"declared length", 200, Framing::contentLength, "GET"},
        {"chunked", 200, Framing::chunked, "GET"},
        {"an error, declared length", 500, Framing::contentLength, "GET"},
        {"an error, chunked", 500, Framing::chunked, "GET"},
        {"a request with a body, chunked", 200, Framing::chunked, "POST"},
        {"redirected, chunked", 200, Framing::chunked, "GET", "/moved"},
        {"declared and withheld", 200, Framing::declaredOnly, "GET"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LargeBodyServer server(c.status, kBody, c.framing);
        // Limits far beyond the 10 s the fetch is given below.
        ProviderHTTPClient client(ProviderEndpoints::allAt(server.origin()), std::chrono::seconds(30));
        ProviderRequest request = requestTo(server.origin(), c.path);
        request.method = c.method;
        if (c.method == "POST") request.body = "{}";
        bool late = false;
        const auto outcome = awaitTask(client.fetchProviderJSON<Report>(request), std::chrono::seconds(10), &late);
        EXPECT_FALSE(late);
        const auto* error = outcome.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorDescription(),
                  "The usage response could not be read: The response is larger than 4 MiB.");
        // The connection closes on the client's network thread once the fetch has ended.
        EXPECT_TRUE(test::waitUntil([&] { return server.endedAnswers() == 1; }));
        EXPECT_LE(server.bodyBytesSent(), c.framing == Framing::declaredOnly ? 0 : kReadAtMost);
    }
}

// Qt 6.4 takes an interim answer other than 100 Continue (103 Early Hints) for the final one
// and offers no way to wait for what follows, so such a fetch fails with the interim status.
// The final answer that arrives later on the same connection must never be taken for the
// answer to the next request.
TEST(RequestStepRawTest, AnInterimAnswerNeverReachesTheNextRequest) {
    RawHTTPServer server;
    const std::string other = R"({"data": [{"name": "other", "count": 7}]})";
    server.reply("/continue", {"HTTP/1.1 100 Continue\r\n\r\n", rawAnswer(kReportBody)});
    server.reply("/hints",
                 {"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n", rawAnswer(kReportBody)});
    server.reply("/other", {rawAnswer(other)});
    ProviderHTTPClient client{ProviderEndpoints::allAt(server.origin())};

    const auto continued = awaitTask(client.fetchProviderJSON<Report>(requestTo(server.origin(), "/continue")));
    ASSERT_TRUE(continued.value);
    EXPECT_EQ(continued.value->data.at(0).name, "gpt");

    for (int round = 0; round < 2; ++round) {
        const auto hinted = awaitTask(client.fetchProviderJSON<Report>(requestTo(server.origin(), "/hints")));
        const auto* error = hinted.errorAs<UsageProviderError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->errorDescription(), "Provider request failed (103): Early Hints");

        // Wait until the final answer of the hinted request has arrived.
        QEventLoop loop;
        QTimer::singleShot(400, &loop, &QEventLoop::quit);
        loop.exec();
        const auto next = awaitTask(client.fetchProviderJSON<Report>(requestTo(server.origin(), "/other")));
        ASSERT_TRUE(next.value) << round;
        EXPECT_EQ(next.value->data.at(0).name, "other") << round;
    }
}

TEST_F(RequestStepTest, AHeaderValueWithALineBreakIsNeverSent) {
    server.reply("/usage", 200, kReportBody);
    for (const char* token : {"Bearer a\r\nX-Injected: 1", "Bearer a\nX-Injected: 1", "Bearer a\rb"}) {
        ProviderRequest request;
        request.url = providerURL(server.origin(), "/usage");
        request.setHeader("Authorization", token);
        const auto outcome = awaitTask(client.fetchProviderJSON<Report>(request));
        const auto* error = outcome.errorAs<ProviderTransportError>();
        ASSERT_NE(error, nullptr) << token;
        EXPECT_EQ(error->kind(), ProviderTransportError::Kind::other);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(RequestStepTest, AnAddressThatIsNotHTTPIsAnInvalidResponse) {
    ProviderRequest request;
    request.url = QUrl(QStringLiteral("data:application/json,%7B%7D"));
    const auto outcome = awaitTask(client.fetchProviderJSON<Report>(request));
    const auto* error = outcome.errorAs<UsageProviderError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorCase(), UsageProviderError::Case::invalidResponse);
}

TEST_F(RequestStepTest, RedirectsAreFollowedOnlyWithinTheOrigin) {
    LocalHTTPServer otherPort;
    otherPort.reply("/landing", 200, kReportBody);
    server.reply("/same", FixtureReply::redirect("/landing"));
    server.reply("/landing", 200, kReportBody);
    server.reply("/elsewhere", FixtureReply::redirect(otherPort.origin().toString().toStdString() + "/landing"));

    ASSERT_TRUE(awaitTask(client.fetchProviderJSON<Report>(requestTo(server.origin(), "/same"))).value);
    const auto followed = server.requests();
    ASSERT_EQ(followed.size(), 2u);
    EXPECT_EQ(followed[1].path, "/landing");
    EXPECT_EQ(followed[1].header("Authorization"), "Bearer secret-token");

    const auto outcome = awaitTask(client.fetchProviderJSON<Report>(requestTo(server.origin(), "/elsewhere")));
    const auto* error = outcome.errorAs<ProviderTransportError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), ProviderTransportError::Kind::redirectRefused);
    EXPECT_TRUE(otherPort.requests().empty());
}

TEST(RequestStepTransportTest, ClientFailuresPassThroughAsTheirOwnError) {
    const int closedPort = test::closedLoopbackPort();
    ProviderHTTPClient refusingClient(
        ProviderEndpoints::allAt(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(closedPort))));
    const auto refused = awaitTask(refusingClient.fetchProviderJSON<Report>(
        requestTo(refusingClient.endpoints().openAIAPI, "/v1/organization/costs")));
    const auto* refusedError = refused.errorAs<ProviderTransportError>();
    ASSERT_NE(refusedError, nullptr);
    EXPECT_EQ(refusedError->kind(), ProviderTransportError::Kind::connectionFailed);
    EXPECT_FALSE(isRateLimitedProviderError(refused.error) || isUnauthorizedProviderError(refused.error));

    // A request prepared with 60 s still ends after the step's time-out.
    LocalHTTPServer silent;
    silent.reply("/v1/billing", FixtureReply::hanging());
    ProviderHTTPClient impatientClient(ProviderEndpoints::allAt(silent.origin()), std::chrono::milliseconds(300));
    ProviderRequest request = requestTo(silent.origin(), "/v1/billing");
    request.timeout = std::chrono::seconds(60);
    const auto timedOut = awaitTask(impatientClient.fetchProviderJSON<Report>(request));
    const auto* timeoutError = timedOut.errorAs<ProviderTransportError>();
    ASSERT_NE(timeoutError, nullptr);
    EXPECT_EQ(timeoutError->kind(), ProviderTransportError::Kind::timedOut);
    EXPECT_STREQ(timeoutError->what(), "The request timed out.");
}

// A server that sends one byte at a time, each well within the idle limit, never lets that
// limit end the request; the deadline from the request's start does, whether the bytes
// trickle in the head or in the body.
TEST(RequestStepTransportTest, ATrickledAnswerEndsAtTheDeadline) {
    const std::string answer = rawAnswer(kReportBody);
    const size_t headEnd = answer.find("\r\n\r\n") + 4;
    const auto oneByteEach = [](const std::string& text) {
        std::vector<std::string> bytes;
        for (const char byte : text) bytes.emplace_back(1, byte);
        return bytes;
    };
    std::vector<std::string> trickledBody{answer.substr(0, headEnd)};
    for (std::string& byte : oneByteEach(answer.substr(headEnd))) trickledBody.push_back(std::move(byte));
    RawHTTPServer server;
    server.reply("/head", oneByteEach(answer));
    server.reply("/body", trickledBody);
    // The server pauses 150 ms between bytes: far below the idle limit, while the whole
    // answer takes several seconds, far beyond the deadline.
    ProviderHTTPClient client(ProviderEndpoints::allAt(server.origin()), std::chrono::seconds(2),
                              std::chrono::milliseconds(1500));
    for (const char* path : {"/head", "/body"}) {
        SCOPED_TRACE(path);
        const auto outcome = awaitTask(client.fetchProviderJSON<Report>(requestTo(server.origin(), path)));
        const auto* error = outcome.errorAs<ProviderTransportError>();
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind(), ProviderTransportError::Kind::timedOut);
        EXPECT_STREQ(error->what(), "The request timed out.");
    }
}

TEST(RequestStepTransportTest, CertificateErrorsAreNeverIgnored) {
    // A self-signed certificate for 127.0.0.1 that nothing trusts.
    LocalHTTPServer untrusted(TALLIO_PROVIDER_FIXTURES "/loopback-cert.pem",
                              TALLIO_PROVIDER_FIXTURES "/loopback-key.pem");
    untrusted.reply("/api/v1/key", 200, kReportBody);
    ProviderHTTPClient secureClient(ProviderEndpoints::allAt(untrusted.origin()));
    const auto outcome =
        awaitTask(secureClient.fetchProviderJSON<Report>(requestTo(untrusted.origin(), "/api/v1/key")));
    const auto* error = outcome.errorAs<ProviderTransportError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), ProviderTransportError::Kind::secureConnection);
    EXPECT_TRUE(untrusted.requests().empty());
}

// --- several documents -----------------------------------------------------------------------

struct Note final {
    std::string text;
    static Note decode(const JsonDecoder& d) { return Note{d.decode<std::string>("text")}; }
};

TEST_F(RequestStepTest, OptionalDocumentsFailAlone) {
    server.reply("/usage", 200, kReportBody);
    server.reply("/note", 200, R"({"text": "hello"})");
    server.reply("/null", 200, "null");
    server.reply("/broken", 500, "");

    const auto outcome = awaitTask(client.fetchProviderJSONWithOptional<Report, Note, Note, Report>(
        requestTo(server.origin(), "/usage"), requestTo(server.origin(), "/note"), requestTo(server.origin(), "/null"),
        requestTo(server.origin(), "/broken")));
    ASSERT_TRUE(outcome.value);
    const auto& [usage, note, nullNote, broken] = *outcome.value;
    EXPECT_EQ(usage.data.size(), 1u);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->text, "hello");
    EXPECT_FALSE(nullNote);
    EXPECT_FALSE(broken);
}

TEST_F(RequestStepTest, ARequiredFailureCancelsTheOptionalRequestsAndIsThrownUnchanged) {
    // The optional request is under way at the server (and never answered) when the required
    // one fails; the fetch must not wait for its answer.
    server.reply("/optional", FixtureReply::hanging());
    server.reply("/required",
                 FixtureReply::withBody(429, R"({"error": {"message": "Too many"}})").afterRequest("/optional"));

    const auto outcome = awaitTask(client.fetchProviderJSONWithOptional<Report, Note>(
        requestTo(server.origin(), "/required"), requestTo(server.origin(), "/optional")));
    ASSERT_FALSE(outcome.value);
    const auto* error = outcome.errorAs<UsageProviderError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->errorDescription(), "Provider request failed (429): Too many");
    EXPECT_TRUE(isRateLimitedProviderError(outcome.error));
    EXPECT_EQ(server.hangingCount(), 1);
}

// Collects what Qt writes to its log while it lives.
class QtMessageRecorder final {
public:
    QtMessageRecorder() : previous_(qInstallMessageHandler(&QtMessageRecorder::record)) { messages().clear(); }
    ~QtMessageRecorder() { qInstallMessageHandler(previous_); }
    QtMessageRecorder(const QtMessageRecorder&) = delete;
    QtMessageRecorder& operator=(const QtMessageRecorder&) = delete;

    static std::vector<std::string>& messages() {
        static std::vector<std::string> recorded;
        return recorded;
    }

private:
    static void record(QtMsgType, const QMessageLogContext&, const QString& message) {
        messages().push_back(message.toStdString());
    }
    QtMessageHandler previous_;
};

// When the required request fails, its siblings are given up. Qt delivers a failure as two
// queued events, its error and its end; a sibling given up between the two, having failed on
// its own meanwhile, must not take a second error, which Qt 6.4 refuses with a warning in the
// application's log. A failure comes at once from a refused port or a host that does not
// resolve, so each fetch runs many times to meet that moment.
TEST(RequestStepTransportTest, GivenUpSiblingsNeverTakeASecondError) {
    const QUrl refused(QStringLiteral("http://127.0.0.1:%1").arg(test::closedLoopbackPort()));
    const QUrl unresolved(QStringLiteral("http://usage.tallio-test.invalid"));
    const struct {
        const char* name;
        QUrl origin;
    } cases[] = {{"refused", refused}, {"not found", unresolved}};
    QtMessageRecorder recorder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProviderHTTPClient client{ProviderEndpoints::allAt(c.origin)};
        for (int round = 0; round < 10; ++round) {
            const auto outcome = awaitTask(client.fetchProviderJSONWithOptional<Report, Note, Note>(
                requestTo(c.origin, "/usage"), requestTo(c.origin, "/credits"), requestTo(c.origin, "/history")));
            const auto* error = outcome.errorAs<ProviderTransportError>();
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->kind(), ProviderTransportError::Kind::connectionFailed);
        }
    }
    // What was on its way to the given-up replies arrives after the fetches have ended.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(300));
    for (const std::string& message : QtMessageRecorder::messages()) {
        EXPECT_EQ(message.find("must only be called once"), std::string::npos) << message;
    }
}

TEST(ProviderAccountIDTest, EachKindHasItsFixedIdentifier) {
    const std::pair<UsageProviderKind, const char*> cases[] = {
        {UsageProviderKind::openAI, "B889187F-509A-48DE-9AAC-0B35D0EE3868"},
        {UsageProviderKind::anthropic, "51CDB1AF-51A4-4D2B-B09F-681AE59AF986"},
        {UsageProviderKind::cursor, "A2A93045-C7C8-43A0-88F5-FD0D73DEB839"},
        {UsageProviderKind::zai, "7F3C1D28-9A64-4B71-8E52-2C6D9B0A4E13"},
        {UsageProviderKind::kimi, "2B8E5A17-4D93-4C60-9F18-7A3E62D5C084"},
        {UsageProviderKind::grok, "5D9A46F2-8C31-4E75-B0A9-1F72E4C83B6D"},
        {UsageProviderKind::openRouter, "3D6E1B04-5F92-4A88-9C31-0E7A5B2D8F64"},
        {UsageProviderKind::copilot, "8B2F7C55-1E43-4D96-A07B-6C9E3A15D2F8"},
    };
    for (const auto& [kind, id] : cases) EXPECT_EQ(providerAccountID(kind).uuidString(), id);
}

TEST(ProviderEndpointsTest, ProductionHostsAreHTTPS) {
    const ProviderEndpoints endpoints = ProviderEndpoints::production();
    for (const QUrl& origin :
         {endpoints.chatGPTBackend, endpoints.openAIAPI, endpoints.anthropicAPI, endpoints.claudeSubscriptionAPI,
          endpoints.cursorAPI, endpoints.cursorDashboard, endpoints.zaiAPI, endpoints.moonshotAPI,
          endpoints.grokCLIProxy, endpoints.openRouterAPI, endpoints.gitHubAPI}) {
        EXPECT_EQ(origin.scheme(), "https") << origin.toString().toStdString();
        EXPECT_FALSE(origin.host().isEmpty());
    }
    EXPECT_EQ(providerURL(endpoints.chatGPTBackend, "/backend-api/wham/usage/history?days=7").toString(),
              "https://chatgpt.com/backend-api/wham/usage/history?days=7");
}

}  // namespace
}  // namespace tallio
