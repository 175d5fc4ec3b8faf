#ifndef REDEZUR_BENCH_FLOOR_CODE_LINES_H
#define REDEZUR_BENCH_FLOOR_CODE_LINES_H

// A stand-in for the code a frame's path runs through: kMaxCodeLines small
// functions, each on its own 64-byte line, so that running the first n of
// them touches n instruction-cache lines for a few instructions each. Given
// to the floor's loops, it shows what a path's spread alone costs a frame
// once the caches have gone cold between frames.

#include <array>
#include <cstdint>
#include <utility>

namespace bench_floor {

constexpr int kMaxCodeLines = 512;

template <int I>
__attribute__((noinline, aligned(64))) uint32_t CodeLine(uint32_t x) {
  return (x * (2654435761u + 2u * I)) ^ (x >> (I % 13 + 1));
}

template <size_t... I>
constexpr std::array<uint32_t (*)(uint32_t), sizeof...(I)> CodeLineTable(
    std::index_sequence<I...>) {
  return {{&CodeLine<static_cast<int>(I)>...}};
}

inline const std::array<uint32_t (*)(uint32_t), kMaxCodeLines>& CodeLines() {
  static constexpr auto table = CodeLineTable(std::make_index_sequence<kMaxCodeLines>());
  return table;
}

// Runs `lines` of them, in a scattered order as a path through many files
// would (so the next-line prefetch does not hide the misses); the result
// keeps them from being dropped.
inline uint32_t RunCodeLines(int lines, uint32_t seed) {
  const auto& table = CodeLines();
  const int n = lines < kMaxCodeLines ? lines : kMaxCodeLines;
  for (int i = 0; i < n; ++i) {
    seed = table[static_cast<size_t>(i) * 167 % kMaxCodeLines](seed);
  }
  return seed;
}

}  // namespace bench_floor

#endif  // REDEZUR_BENCH_FLOOR_CODE_LINES_H
