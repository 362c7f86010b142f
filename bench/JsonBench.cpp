// Reading JSON documents into the program's JSON value: a provider answer with one object of
// many keys (which the value type, keeping members in order, would fill in quadratic time),
// and a settings value of many small objects. The library's own ordered parse is measured
// beside it for comparison.

#include "model/Coding.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace tallio;

// {"key-0": {"utilization": 0}, "key-1": ...}: about 27 bytes per key.
std::string wideObject(int64_t keys) {
    std::string text = "{";
    for (int64_t i = 0; i < keys; ++i) {
        if (i > 0) text += ',';
        text += "\"key-" + std::to_string(i) + "\":{\"utilization\":" + std::to_string(i % 100) + "}";
    }
    return text + "}";
}

void BM_ParseJsonWideObject(benchmark::State& state) {
    const std::string text = wideObject(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(parseJson(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ParseJsonWideObject)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LibraryOrderedParseWideObject(benchmark::State& state) {
    const std::string text = wideObject(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_LibraryOrderedParseWideObject)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
