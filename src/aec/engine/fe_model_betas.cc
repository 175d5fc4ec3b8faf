/*
 * Parses two numbers backwards from the end of a model file, writing the results only once both
 * have been found.
 */
#include "aec/engine/fe_model_betas.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace redezur {
namespace {

constexpr int kTailBytes = 128;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool InNumber(char c) { return IsDigit(c) || c == '.' || c == 'f'; }

}  // namespace

int fe_read_model_betas(const char* path, float* beta_vad, float* beta_asr) {
  if (path == nullptr || beta_vad == nullptr || beta_asr == nullptr) return -1;
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return -1;
  char tail[kTailBytes];
  // The seek fails on a file shorter than 128 bytes, which therefore gives -1.
  const bool read = std::fseek(f, -kTailBytes, SEEK_END) == 0 &&
                    std::fread(tail, 1, kTailBytes, f) == static_cast<size_t>(kTailBytes);
  std::fclose(f);
  if (!read) return -1;
  // Whatever follows the last digit is skipped, so a tail ":0.5f,0.7f" plus a newline yields
  // "0.5f" and "0.7"; strtof stops at the f.
  int i = kTailBytes - 1;
  while (i >= 0 && !IsDigit(tail[i])) --i;
  if (i < 0) return -1;
  const int second_end = i + 1;
  while (i >= 0 && tail[i] != ',') {
    if (!InNumber(tail[i])) return -1;
    --i;
  }
  if (i < 0) return -1;
  const int comma = i--;
  while (i >= 0 && tail[i] != ':') {
    if (!InNumber(tail[i])) return -1;
    --i;
  }
  // A colon right before the comma means an empty first number.
  if (i < 0 || comma - i < 2) return -1;
  // tail has no terminating zero, so strtof gets copies that do.
  const std::string first(tail + i + 1, tail + comma);
  const std::string second(tail + comma + 1, tail + second_end);
  *beta_vad = std::strtof(first.c_str(), nullptr);
  *beta_asr = std::strtof(second.c_str(), nullptr);
  return 0;
}

}  // namespace redezur
