#include "app/CompanionPipelineThread.h"

#include "model/ErrorText.h"

#include <QCoroFuture>
#include <QFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>

namespace tallio {

CompanionPipelineThread::CompanionPipelineThread(std::unique_ptr<CompanionUsagePipeline> pipeline)
    : pipeline_(std::move(pipeline)) {
    thread_.setMaxThreadCount(1);
    // A carry-over into a new history, whatever work met the damage, ends when this goes.
    if (pipeline_) pipeline_->setStopRequest(stopRequest());
}

CompanionPipelineThread::~CompanionPipelineThread() {
    stopping_.store(true, std::memory_order_relaxed);
    thread_.waitForDone();
}

QCoro::Task<std::optional<std::string>> CompanionPipelineThread::runOnThread(
    std::function<void(CompanionUsagePipeline&)> work) {
    CompanionUsagePipeline* pipeline = pipeline_.get();
    QFuture<std::optional<std::string>> future =
        QtConcurrent::run(&thread_, [pipeline, work = std::move(work)]() -> std::optional<std::string> {
            try {
                work(*pipeline);
                return std::nullopt;
            } catch (...) {
                return describeFailure(std::current_exception());
            }
        });
    co_return co_await future;
}

}  // namespace tallio
