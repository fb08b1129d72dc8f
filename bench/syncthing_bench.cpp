// Engine figures on a real Syncthing engine on loopback: time from spawn to the first
// answered ping (cold home: first start with a new database; warm home: a restart), and
// the round trip of one request on a warm connection.
//
// Run: <build>/bench/syncthing_bench [--benchmark_repetitions=N]

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "common/engine_fixture.h"
#include "syncthing/manager.h"

namespace {

using korvanel::syncthing::ManagerSettings;
using korvanel::syncthing::Method;
using korvanel::test::EngineOptions;
using korvanel::test::TestEngine;

EngineOptions options_with_interval(std::int64_t interval_ms) {
    EngineOptions options;
    options.settings.ready_interval = std::chrono::milliseconds(interval_ms);
    options.settings.ready_attempts = static_cast<int>(60'000 / interval_ms);
    return options;
}

// The readiness wait pings once at once and then once per interval, so the interval
// bounds what can be seen: 500 ms is the production figure, 10 ms shows the engine's
// own start-up time.
void BM_SpawnToFirstPing_ColdHome(benchmark::State& state) {
    for (auto _ : state) {
        TestEngine engine(options_with_interval(state.range(0)));
        auto begin = std::chrono::steady_clock::now();
        auto started = engine.manager().start();
        auto end = std::chrono::steady_clock::now();
        if (!started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}
BENCHMARK(BM_SpawnToFirstPing_ColdHome)->Arg(10)->Arg(500)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SpawnToFirstPing_WarmHome(benchmark::State& state) {
    TestEngine engine(options_with_interval(state.range(0)));
    if (!engine.manager().start()) {
        state.SkipWithError("first start failed");
        return;
    }
    for (auto _ : state) {
        engine.manager().stop();
        auto begin = std::chrono::steady_clock::now();
        auto started = engine.manager().start();
        auto end = std::chrono::steady_clock::now();
        if (!started) {
            state.SkipWithError(started.error().c_str());
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    }
}
BENCHMARK(BM_SpawnToFirstPing_WarmHome)->Arg(10)->Arg(500)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

std::unique_ptr<TestEngine> shared_engine;

TestEngine* running_engine() {
    if (!shared_engine) {
        shared_engine = std::make_unique<TestEngine>(options_with_interval(10));
        if (!shared_engine->start()) return nullptr;
    }
    return shared_engine.get();
}

void BM_SendWarm(benchmark::State& state, const char* path) {
    TestEngine* engine = running_engine();
    if (!engine) {
        state.SkipWithError("engine did not start");
        return;
    }
    auto& manager = engine->manager();
    (void)manager.send(Method::Get, path);  // warms the connection
    for (auto _ : state) {
        auto answer = manager.send(Method::Get, path);
        if (!answer) {
            state.SkipWithError(answer.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK_CAPTURE(BM_SendWarm, ping, "/rest/system/ping")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SendWarm, config_options, "/rest/config/options")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SendWarm, system_status, "/rest/system/status")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    shared_engine.reset();
    return 0;
}
