#pragma once

// The history pipeline together with the one thread its work runs on, its serial executor:
// the state hands work over and goes on with the value once it is back.

#include "history/CompanionUsagePipeline.h"

#include <QCoroTask>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tallio {

// What work on the pipeline's thread gave: its value, or the description of what it threw.
template <typename Value>
struct PipelineOutcome final {
    std::optional<Value> value;
    // Empty when the work ended well.
    std::string failure;

    explicit operator bool() const { return value.has_value(); }
};

class CompanionPipelineThread final {
public:
    // Gives the pipeline stopRequest() as its own (CompanionUsagePipeline::setStopRequest).
    explicit CompanionPipelineThread(std::unique_ptr<CompanionUsagePipeline> pipeline);
    // Asks an import or a carry-over under way to stop (stopRequest()), then waits for the
    // work already handed over, which may still use the pipeline: the application quits
    // without waiting for a long import or carry-over, which goes on from where it stopped at
    // the next start.
    ~CompanionPipelineThread();
    CompanionPipelineThread(const CompanionPipelineThread&) = delete;
    CompanionPipelineThread& operator=(const CompanionPipelineThread&) = delete;

    // The value `work(pipeline)` gives (std::monostate for work that gives none), run on the
    // pipeline's thread after the work handed over before it; the caller resumes through its
    // thread's event loop. Once the work is handed over this object is not touched again, so
    // the caller may check whether its owner is still there when it resumes. Pass a named
    // `work`, not a lambda written in the co_await expression: GCC 12 destroys such a
    // temporary twice when it owns memory.
    template <typename Work>
    auto run(Work work) -> QCoro::Task<
        PipelineOutcome<std::conditional_t<std::is_void_v<std::invoke_result_t<Work&, CompanionUsagePipeline&>>,
                                           std::monostate, std::invoke_result_t<Work&, CompanionUsagePipeline&>>>> {
        using Result = std::invoke_result_t<Work&, CompanionUsagePipeline&>;
        using Value = std::conditional_t<std::is_void_v<Result>, std::monostate, Result>;
        auto slot = std::make_shared<std::optional<Value>>();
        // Named, for the same reason.
        std::function<void(CompanionUsagePipeline&)> erased =
            [slot, work = std::move(work)](CompanionUsagePipeline& pipeline) mutable {
                if constexpr (std::is_void_v<Result>) {
                    work(pipeline);
                    slot->emplace();
                } else {
                    slot->emplace(work(pipeline));
                }
            };
        const std::optional<std::string> failure = co_await runOnThread(std::move(erased));
        if (failure) co_return PipelineOutcome<Value>{std::nullopt, *failure};
        co_return PipelineOutcome<Value>{std::move(*slot), {}};
    }

    // For an import handed over to this thread: true once this object is being destroyed. It
    // may be asked from the pipeline's thread for as long as work handed over runs.
    ImportStopRequested stopRequest() const {
        return [this] { return stopping_.load(std::memory_order_relaxed); };
    }

private:
    // Runs `work` on the thread; gives the description of what it threw, none when it ended well.
    QCoro::Task<std::optional<std::string>> runOnThread(std::function<void(CompanionUsagePipeline&)> work);

    std::unique_ptr<CompanionUsagePipeline> pipeline_;
    std::atomic<bool> stopping_{false};
    // Declared after the pipeline so that it finishes its work before the pipeline goes.
    QThreadPool thread_;
};

}  // namespace tallio
