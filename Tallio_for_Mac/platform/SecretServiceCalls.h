#pragma once

// What the keyring's users share: owning pointers for the GLib objects that libsecret hands
// out, a cancellable tied to a stop request, and the one way its blocking calls are run: on a
// thread of their own, awaited by the event loop's thread within a bound.
//
// libsecret's synchronous calls block for as long as the Secret Service takes, which with a
// service that owns its name and never answers is the D-Bus time-out; they must not run on a
// thread with a user interface.

#include <QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QTimer>

// Qt's "signals" keyword would rewrite a member name in the GLib headers.
#undef signals
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

namespace tallio {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};

using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using SecretServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using SecretItemList = std::unique_ptr<GList, ItemListFree>;

// A cancellable that is cancelled when `stop` is requested (at once when it already is): every
// libsecret call given it then gives up.
class SecretCancellation final {
public:
    explicit SecretCancellation(std::stop_token stop);
    SecretCancellation(const SecretCancellation&) = delete;
    SecretCancellation& operator=(const SecretCancellation&) = delete;

    GCancellable* get() const { return cancellable_.get(); }

private:
    std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
    std::stop_callback<std::function<void()>> onStop_;
};

namespace detail {

// One blocking call shared by its thread and its caller: whichever comes first, the call's
// outcome or the bound, settles it.
template <typename T>
struct SecretServiceCall final {
    SecretServiceCall() { promise.start(); }

    void settle(const T& outcome) {
        if (settled.exchange(true)) return;
        promise.addResult(outcome);
        promise.finish();
    }

    QPromise<T> promise;
    std::atomic<bool> settled = false;
    std::stop_source stop;
};

}  // namespace detail

// Runs `work` on a thread of its own and gives its outcome; past `bound`, gives `givenUp` and
// asks the work to stop (its libsecret calls, given a SecretCancellation of the stop token,
// then end soon after). A work that throws, or whose thread cannot start, gives `failed` of
// the exception's text. The work is asked to stop too when the awaiting coroutine ends
// without its outcome, so that nothing is left running for it. The thread is detached:
// nothing waits for it once it has been given up.
template <typename T>
QCoro::Task<T> awaitSecretServiceCall(std::function<T(std::stop_token)> work, T givenUp,
                                      std::function<T(const std::string&)> failed, std::chrono::milliseconds bound) {
    const auto call = std::make_shared<detail::SecretServiceCall<T>>();
    QFuture<T> outcome = call->promise.future();
    try {
        std::thread([call, work = std::move(work), failed] {
            try {
                call->settle(work(call->stop.get_token()));
            } catch (const std::exception& error) {
                call->settle(failed(error.what()));
            } catch (...) {
                call->settle(failed("an unknown exception"));
            }
        }).detach();
    } catch (const std::system_error& error) {
        call->settle(failed(error.what()));
    }

    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, [call, givenUp] {
        call->settle(givenUp);
        call->stop.request_stop();
    });
    deadline.start(bound);
    struct StopOnExit final {
        std::stop_source stop;
        ~StopOnExit() { stop.request_stop(); }
    } const stopOnExit{call->stop};
    co_return co_await outcome;
}

}  // namespace tallio
