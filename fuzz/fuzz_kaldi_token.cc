// Kaldi-style model text and binary as a damaged file could hold it: the
// first eight bytes choose a sequence of reads (tokens, expected tokens,
// basic values, integer vectors, the logging token readers), the rest is the
// stream. A read failure is the reader's exception, caught here as the
// loaders catch it.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/base/xnn_token_io.h"
#include "platform/android_log.h"
#include "redezur/log.h"

namespace {

class NullBuf : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

void Step(std::istream& is, bool binary, uint8_t op) {
  switch (op % 11) {
    case 0: {
      std::string token;
      deradudo::ReadToken(is, binary, &token);
      break;
    }
    case 1: deradudo::ExpectToken(is, binary, "<Nnet>"); break;
    case 2: {
      float f;
      deradudo::ReadBasicType(is, binary, &f);
      break;
    }
    case 3: {
      double d;
      deradudo::ReadBasicType(is, binary, &d);
      break;
    }
    case 4: {
      int32_t i;
      deradudo::ReadBasicType<int32_t>(is, binary, &i);
      break;
    }
    case 5: {
      bool b;
      deradudo::ReadBasicType(is, binary, &b);
      break;
    }
    case 6: {
      std::vector<int32_t> v;
      deradudo::ReadIntegerVector(is, binary, &v);
      break;
    }
    case 7: (void)deradudo::Peek(is, binary); break;
    case 8: {
      std::string token;
      (void)deradudo::xnnReadToken(is, binary, &token);
      break;
    }
    case 9: (void)deradudo::xnnExpectToken(is, binary, "<LearnRate>"); break;
    default: (void)deradudo::ExpectOneOrTwoTokens(is, binary, "<Bias>", "<Weights>"); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NullBuf null_buf;
  static const bool quiet = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    std::cerr.rdbuf(&null_buf);  // the readers' messages
    return true;
  }();
  (void)quiet;
  if (size < 8) return 0;
  const bool binary = (data[0] & 0x80) != 0;
  std::istringstream is(std::string(reinterpret_cast<const char*>(data) + 8, size - 8));
  try {
    for (int i = 0; i < 64 && is.good(); ++i) Step(is, binary, data[i % 8]);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
