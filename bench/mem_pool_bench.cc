// The speech engine's block pool against malloc/free in the same run, for the
// block sizes its searches take: 72 bytes (a WFST search token) and the
// small and large records around it. Two patterns: a burst (a frame's tokens
// taken, then all released) and churn (a steady working set, one block
// released and one taken per step). The ring pool is measured against
// malloc/free for the spotter's audio cache: 640-byte frames, oldest
// released first.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/engine_core/base/block_mem_pool.h"
#include "common/engine_core/base/circular_mem_pool.h"

namespace {

using deradudo::BlockMemPool;
using deradudo::CircularMemPool;

constexpr int kBurst = 4096;
constexpr int kWorkingSet = 1024;

// Pseudo-random indices, the same for every contender.
std::vector<int> Schedule(int n, int range) {
  std::vector<int> out(n);
  uint32_t x = 12345;
  for (int& v : out) {
    // The seed is fixed and unsigned arithmetic wraps modulo 2^32, so equal arguments give equal
    // sequences.
    x = x * 1664525u + 1013904223u;
    // The shift drops the low 8 bits, which repeat with short periods in a generator of this kind.
    // range must be above zero; the unsigned remainder keeps v in 0..range-1. With range 1024 the
    // first x is 87628868, shifted 342300, giving index 284.
    v = static_cast<int>((x >> 8) % static_cast<uint32_t>(range));
  }
  return out;
}

void BM_BurstPool(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  // Built outside the timed loop, so setting up the pool is not measured and one pool serves every
  // iteration.
  BlockMemPool pool(size, 1024, BlockMemPool::kFreeList);
  std::vector<void*> held(kBurst);
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      held[i] = pool.Alloc();
      *static_cast<char*>(held[i]) = static_cast<char>(i);
    }
    // Releases run newest first, the reverse of the order taken; BM_BurstMalloc must keep the same
    // order for the two to compare.
    for (int i = kBurst - 1; i >= 0; --i) pool.Free(held[i]);
    // Makes the compiler treat memory as read here, so the one-byte writes into the blocks are not
    // dropped.
    benchmark::ClobberMemory();
  }
  // One item is a take and release pair, 4096 per iteration.
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_BurstMalloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<void*> held(kBurst);
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      held[i] = std::malloc(size);
      *static_cast<char*>(held[i]) = static_cast<char>(i);
    }
    for (int i = kBurst - 1; i >= 0; --i) std::free(held[i]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

void BM_ChurnPool(benchmark::State& state) {
  const int size = static_cast<int>(state.range(0));
  BlockMemPool pool(size, 1024, BlockMemPool::kFreeList);
  std::vector<void*> held(kWorkingSet);
  // Filled before timing, so every step starts from 1024 live blocks.
  for (void*& p : held) p = pool.Alloc();
  const std::vector<int> order = Schedule(1 << 16, kWorkingSet);
  size_t k = 0;
  for (auto _ : state) {
    // The mask replaces a remainder and needs a power-of-two length: at k = 65536 the index is
    // back at 0.
    const int i = order[k++ & (order.size() - 1)];
    pool.Free(held[i]);
    // The slot is refilled at once, so an index that repeats in the schedule never releases the
    // same pointer twice.
    held[i] = pool.Alloc();
    *static_cast<char*>(held[i]) = 1;
    benchmark::DoNotOptimize(held[i]);
  }
  for (void* p : held) pool.Free(p);
  state.SetItemsProcessed(state.iterations());
}

void BM_ChurnMalloc(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<void*> held(kWorkingSet);
  for (void*& p : held) p = std::malloc(size);
  const std::vector<int> order = Schedule(1 << 16, kWorkingSet);
  size_t k = 0;
  for (auto _ : state) {
    const int i = order[k++ & (order.size() - 1)];
    std::free(held[i]);
    held[i] = std::malloc(size);
    *static_cast<char*>(held[i]) = 1;
    benchmark::DoNotOptimize(held[i]);
  }
  for (void* p : held) std::free(p);
  state.SetItemsProcessed(state.iterations());
}

constexpr int kFrameBytes = 640;  // 20 ms of 16 kHz 16-bit audio
constexpr int kCachedFrames = 100;

void BM_AudioCacheRing(benchmark::State& state) {
  // Room for 64000 bytes, 2 seconds of audio at 20 ms a frame.
  CircularMemPool pool(kFrameBytes * kCachedFrames);
  std::vector<uint8_t*> frames;
  frames.reserve(kCachedFrames + 1);
  size_t oldest = 0;
  for (auto _ : state) {
    uint8_t* frame = pool.Alloc(kFrameBytes);
    // A null return is what signals a full ring; the oldest frame then makes way and the
    // allocation is tried again.
    if (frame == nullptr) {
      pool.Free(frames[oldest++], kFrameBytes);
      frame = pool.Alloc(kFrameBytes);
    }
    frame[0] = 1;
    frames.push_back(frame);
    // Entries below oldest are already released. Trimming them in batches of 101 spares shifting
    // the vector on every step.
    if (oldest > kCachedFrames) {
      frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(oldest));
      oldest = 0;
    }
    benchmark::DoNotOptimize(frame);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AudioCacheMalloc(benchmark::State& state) {
  std::vector<uint8_t*> frames;
  frames.reserve(kCachedFrames + 1);
  size_t oldest = 0;
  for (auto _ : state) {
    // malloc has no such limit, so the live count, size minus oldest, caps the cache at 100
    // frames.
    if (frames.size() - oldest == kCachedFrames) {
      std::free(frames[oldest++]);
    }
    uint8_t* frame = static_cast<uint8_t*>(std::malloc(kFrameBytes));
    frame[0] = 1;
    frames.push_back(frame);
    if (oldest > kCachedFrames) {
      frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(oldest));
      oldest = 0;
    }
    benchmark::DoNotOptimize(frame);
  }
  // Starts at oldest because earlier entries were freed in the loop; starting at 0 would free them
  // twice.
  for (size_t i = oldest; i < frames.size(); ++i) std::free(frames[i]);
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Each Arg registers a separate run, read back through state.range(0) as the block size in bytes.
BENCHMARK(BM_BurstPool)->Arg(16)->Arg(72)->Arg(256);
BENCHMARK(BM_BurstMalloc)->Arg(16)->Arg(72)->Arg(256);
BENCHMARK(BM_ChurnPool)->Arg(16)->Arg(72)->Arg(256);
BENCHMARK(BM_ChurnMalloc)->Arg(16)->Arg(72)->Arg(256);
BENCHMARK(BM_AudioCacheRing);
BENCHMARK(BM_AudioCacheMalloc);

BENCHMARK_MAIN();
