// The logger against spdlog in the same run: the cost of a call filtered out
// by level, and lines per second into a file from several threads.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <memory>
#include <string>

#include "platform/android_log.h"
#include "redezur/log.h"
#include "runtime/log/log_macros.h"
#include "testing/base/temp_dir.h"

namespace {

using redezur::logsdk::Log;

void BM_Filtered_Redezur(benchmark::State& state) {
  Log::SetLevel(Log::kError);
  for (auto _ : state) Log::d("Bench", __LINE__, "filtered %d %s", 42, "text");
  Log::SetLevel(0);
}
BENCHMARK(BM_Filtered_Redezur);

// The library's own calls go through the short forms.
void BM_Filtered_RedezurMacro(benchmark::State& state) {
  Log::SetLevel(Log::kError);
  for (auto _ : state) RZ_LOGD("Bench", "filtered %d %s", 42, "text");
  Log::SetLevel(0);
}
BENCHMARK(BM_Filtered_RedezurMacro);

void BM_Filtered_Spdlog(benchmark::State& state) {
  auto logger = spdlog::null_logger_mt("filtered");
  logger->set_level(spdlog::level::err);
  for (auto _ : state) logger->debug("filtered {} {}", 42, "text");
  spdlog::drop("filtered");
}
BENCHMARK(BM_Filtered_Spdlog);

// Write system calls of the whole process so far (/proc/self/io "syscw"):
// lines per write shows how many lines share one write.
long long WriteCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value) {
    if (key == "syscw:") return value;
  }
  return -1;
}

void ReportLinesPerWrite(benchmark::State& state, long long writes_before) {
  const long long writes = WriteCalls() - writes_before;
  if (writes_before < 0 || writes <= 0) return;
  state.counters["lines_per_write"] =
      static_cast<double>(state.iterations()) * state.threads() / static_cast<double>(writes);
}

redezur::testing::TempDir* g_dir = nullptr;
long long g_writes_before = -1;
std::shared_ptr<spdlog::logger> g_spd;

void BM_File_Redezur(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = new redezur::testing::TempDir;
    redezur::platform::SetAndroidLogToStderr(false);
    Log::SetLevel(0);
    Log::InitFileLog(g_dir->path().c_str(), "debug.log", 5, 1024);
    g_writes_before = WriteCalls();
  }
  for (auto _ : state) Log::i("Bench", __LINE__, "line %d from a worker: %s", 7, "payload text");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ReportLinesPerWrite(state, g_writes_before);
    Log::CloseFileLog();
    redezur::platform::SetAndroidLogToStderr(true);
    delete g_dir;
  }
}
BENCHMARK(BM_File_Redezur)->Threads(1)->Threads(8)->UseRealTime();

void BM_File_Spdlog(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_dir = new redezur::testing::TempDir;
    g_spd = spdlog::basic_logger_mt("file", g_dir->File("spd.log"));
    g_spd->flush_on(spdlog::level::trace);  // one flush per line, like ours
    g_writes_before = WriteCalls();
  }
  for (auto _ : state) g_spd->info("line {} from a worker: {}", 7, "payload text");
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    ReportLinesPerWrite(state, g_writes_before);
    spdlog::drop("file");
    g_spd.reset();
    delete g_dir;
  }
}
BENCHMARK(BM_File_Spdlog)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
