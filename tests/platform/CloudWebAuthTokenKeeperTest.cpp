// The keeper of the web-auth token: the store's blocking operations, each on a thread of its
// own and one after another, whatever becomes of one of them.

#include "platform/CloudWebService.h"

#include "CloudTestServer.h"
#include "support/TestSupport.h"
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace tallio {
namespace {

using Kind = CloudWebAuthTokenRead::Kind;

// A store whose operations throw while `throws` holds, as a library that runs out of memory
// would; otherwise the token in memory.
class ThrowingStore final : public CloudWebAuthTokenStore {
public:
    std::atomic<bool> throws = false;
    InMemoryWebAuthTokenStore kept{"kept-token"};

    CloudWebAuthTokenRead read(std::stop_token stop) const override {
        if (throws) throw std::runtime_error("the keyring's library ran out of memory");
        return kept.read(stop);
    }
    std::optional<std::string> write(const std::string& token, std::stop_token stop) override {
        if (throws) throw std::runtime_error("the keyring's library ran out of memory");
        return kept.write(token, stop);
    }
    std::optional<std::string> erase(std::stop_token stop) override {
        if (throws) throw std::runtime_error("the keyring's library ran out of memory");
        return kept.erase(stop);
    }
};

// While it lives, no thread of this process can start: each would need a stack larger than
// the address space.
class NoNewThreads final {
public:
    NoNewThreads() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 47);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~NoNewThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    NoNewThreads(const NoNewThreads&) = delete;
    NoNewThreads& operator=(const NoNewThreads&) = delete;

private:
    pthread_attr_t saved_;
};

// The outcome of a keeper's operation; none when it ended in an exception or did not end
// within the wait's bound (as behind a turn that never ends).
template <typename T>
std::optional<T> outcome(QCoro::Task<T> operation) {
    struct State final {
        std::optional<T> value;
        bool ended = false;
    };
    const auto state = std::make_shared<State>();
    QCoro::Task<> waiting = [](QCoro::Task<T> running, std::shared_ptr<State> into) -> QCoro::Task<> {
        try {
            into->value = co_await running;
        } catch (const std::exception&) {
        }
        into->ended = true;
    }(std::move(operation), state);
    EXPECT_TRUE(test::waitUntil([&state] { return state->ended; })) << "the operation never ended";
    return state->value;
}

// An operation that throws, or whose thread cannot start, fails with the exception's text as
// a failure of the keyring, and its turn ends: the operations after it run, and nothing was
// changed.
TEST(CloudWebAuthTokenKeeper, AnOperationThatCannotRunFailsWithItsTextAndEndsItsTurn) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<void>(ThrowingStore&)> obstruct;  // undone when the value goes
        const char* says;
    };
    const std::vector<Case> cases = {
        {"the store throws",
         [](ThrowingStore& store) {
             store.throws = true;
             return std::shared_ptr<void>(nullptr, [&store](void*) { store.throws = false; });
         },
         "the keyring's library ran out of memory"},
        {"its thread cannot start", [](ThrowingStore&) { return std::make_shared<NoNewThreads>(); },
         "The keyring could not be used: "},
    };
    const auto store = std::make_shared<ThrowingStore>();
    CloudWebAuthTokenKeeper keeper(store);
    const std::chrono::milliseconds bound = std::chrono::seconds(5);
    for (const Case& c : cases) {
        {
            const std::shared_ptr<void> obstruction = c.obstruct(*store);
            const std::optional<CloudWebAuthTokenRead> read = outcome(keeper.read(bound));
            ASSERT_TRUE(read) << c.name;
            EXPECT_EQ(read->kind, Kind::failed) << c.name;
            EXPECT_NE(read->problem.find(c.says), std::string::npos) << c.name << ": " << read->problem;
            const auto written = outcome(keeper.write("other-token", bound));
            ASSERT_TRUE(written && *written) << c.name;
            EXPECT_NE((*written)->find(c.says), std::string::npos) << c.name << ": " << **written;
            const auto erased = outcome(keeper.erase(bound));
            ASSERT_TRUE(erased && *erased) << c.name;
            const auto replaced = outcome(keeper.replace({"kept-token"}, std::nullopt, bound));
            ASSERT_TRUE(replaced) << c.name;
            EXPECT_EQ(replaced->kind, Kind::failed) << c.name;
        }
        EXPECT_EQ(outcome(keeper.read(bound)), CloudWebAuthTokenRead::found("kept-token")) << c.name;
    }
}

}  // namespace
}  // namespace tallio
