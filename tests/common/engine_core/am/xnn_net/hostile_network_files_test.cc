// Network files of a few hundred bytes that claim widths no weights back,
// layers that do not fit together, cut records, huge counts and a failed
// conversion. Each is loaded (and, when it loads, evaluated) in a child
// process so that the peak memory it caused can be measured and a runaway
// allocation cannot take the test binary down with it.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/am/xnn_net/layer_type.h"
#include "common/engine_core/am/xnn_net/layers/convolution_layers.h"
#include "common/engine_core/am/xnn_net/layers/linear_layer.h"
#include "common/engine_core/am/xnn_net/layers/lstm_layer.h"
#include "common/engine_core/am/xnn_net/layers/pure_relu_layer.h"
#include "common/engine_core/am/xnn_net/network_loading.h"
#include "common/engine_core/am/xnn_net/network_serializer.h"
#include "common/engine_core/am/xnn_net/nnet1_reader.h"
#include "common/engine_core/am/xnn_net/xnn_network_evaluator.h"
#include "common/engine_core/base/byte_buffer.h"
#include "common/engine_core/base/kaldi_io.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using F = xnnFloatRuntimeMatrix;

// In kilobytes, the unit Linux uses for ru_maxrss, so the limit is 64 MiB of growth for one load
// and run.
constexpr long kPeakLimitKb = 64 * 1024;
// A single float frame of this width takes 1.6 GB, far over the limit, so a loader that trusts the
// number shows up. Twice the value, 800000000, still fits int32_t, which the p-norm case needs.
constexpr int32_t kHuge = 400000000;

// ---- byte builders ----------------------------------------------------

void HnMatrix(std::ostream& os, int32_t rows, int32_t cols, bool with_data = true) {
  WriteToken(os, true, "FM");
  WriteBasicType(os, true, rows);
  WriteBasicType(os, true, cols);
  // Must come before the vector is made: the case that claims 100000 x 100000 would otherwise
  // allocate 40 GB here in the test itself.
  if (!with_data) return;
  // The cast comes before the product, so the count is worked out in size_t and not in int32_t.
  const std::vector<float> v(static_cast<size_t>(rows) * cols, 0.25f);
  os.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

void HnVector(std::ostream& os, int32_t n) {
  WriteToken(os, true, "FV");
  WriteBasicType(os, true, n);
  const std::vector<float> v(static_cast<size_t>(n), 0.5f);
  os.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

// Output width first, then input width. The calls below read in that order, so (8, 2) is a
// component with 2 inputs and 8 outputs.
void HnHeader(std::ostream& os, const char* name, int32_t out, int32_t in) {
  WriteToken(os, true, name);
  WriteBasicType(os, true, out);
  WriteBasicType(os, true, in);
}

// nnet1 affine component: out x in weights and out biases.
void HnAffine1(std::ostream& os, int32_t out, int32_t in, int32_t header_in = 0) {
  HnHeader(os, "<AffineTransform>", out, header_in ? header_in : in);
  for (const char* token : {"<LearnRateCoef>", "<BiasLearnRateCoef>", "<MaxNorm>"}) {
    WriteToken(os, true, token);
    WriteBasicType(os, true, 1.0f);
  }
  HnMatrix(os, out, in);
  HnVector(os, out);
}

// An nnet1 network stream around the components body writes.
std::string HnNnet1(const std::function<void(std::ostream&)>& body) {
  std::ostringstream os;
  // A zero byte and a B are Kaldi's mark for a binary stream.
  os.put('\0');
  os.put('B');
  WriteToken(os, true, "<Nnet>");
  body(os);
  WriteToken(os, true, "</Nnet>");
  return os.str();
}

// nnet2 affine component, out x in.
void HnAffine2(std::ostream& os, int32_t out, int32_t in) {
  WriteToken(os, true, "<FixedAffineComponent>");
  WriteToken(os, true, "<LinearParams>");
  HnMatrix(os, out, in);
  WriteToken(os, true, "<BiasParams>");
  HnVector(os, out);
  WriteToken(os, true, "</FixedAffineComponent>");
}

// A softmax is added after whatever body writes, so a truthful count is one more than the
// components in body. The count is written as given, which lets a case lie about it.
std::string HnNnet2(int32_t count, const std::function<void(std::ostream&)>& body) {
  std::ostringstream os;
  os.put('\0');
  os.put('B');
  WriteToken(os, true, "<Nnet>");
  WriteToken(os, true, "<NumComponents>");
  WriteBasicType(os, true, count);
  WriteToken(os, true, "<Components>");
  body(os);
  WriteToken(os, true, "<SoftmaxComponent>");
  WriteToken(os, true, "</SoftmaxComponent>");
  WriteToken(os, true, "</Components>");
  WriteToken(os, true, "</Nnet>");
  return os.str();
}

// The weights are held as in x out, the other way round from HnAffine1 and HnAffine2, which write
// out x in.
std::unique_ptr<xnnLayerItf> HnLinear(uint64_t in, uint64_t out) {
  auto layer = std::make_unique<XnnLinearLayer<F>>();
  layer->Weight().Resize(in, out);
  layer->Bias().Resize(out, 1);
  return layer;
}

// Takes the layers over and moves them into a network that lives only until its bytes are written.
std::string HnQuant(std::vector<std::unique_ptr<xnnLayerItf>> layers) {
  xnnNetwork net;
  for (auto& layer : layers) net.Append(std::move(layer));
  std::ostringstream os;
  WriteQuantNnet(net, os, 32);
  return os.str();
}

template <class... L>
std::vector<std::unique_ptr<xnnLayerItf>> HnLayers(L... layers) {
  // Filled by push_back because an initializer list would have to copy its elements, and a
  // unique_ptr cannot be copied.
  std::vector<std::unique_ptr<xnnLayerItf>> out;
  (out.push_back(std::move(layers)), ...);
  return out;
}

// ---- the child run ----------------------------------------------------

struct HnOutcome {
  bool finished = false;  // the child exited on its own
  // True only for a network with at least one layer. When the load or the run threw, this is false
  // and finished is false as well.
  bool loaded = false;
  long peak_growth_kb = 0;  // ru_maxrss growth over the load and the run
  std::string log;
};

// This is the process's high-water mark. It never falls, so a large block that was freed again
// before the call still counts.
long HnMaxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A runaway allocation in the child fails there instead of taking the
// machine's memory; sanitizers reserve address space of their own.
void HnCapAddressSpace() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
  // Clang names its sanitizers through __has_feature, so this return leaves the address space
  // uncapped there, as the outer test does for the __SANITIZE_ macros.
  return;
#endif
#endif
  // The first number in statm is the size of the whole address space in pages. If it cannot be
  // read, the child runs without a cap.
  long pages = 0;
  std::ifstream statm("/proc/self/statm");
  if (!(statm >> pages)) return;
  const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
  // The cap is 512 MiB above what is already mapped, because the forked child starts with all of
  // the parent's mappings and a fixed figure could fall below them.
  const rlimit cap{now + (rlim_t{512} << 20), now + (rlim_t{512} << 20)};
  setrlimit(RLIMIT_AS, &cap);
#endif
}

// Runs load (and evaluates three frames of what it loaded) in a child; the
// child reports "loaded growth" and its log through a pipe.
HnOutcome HnRunInChild(const std::function<std::unique_ptr<xnnNetwork>()>& load) {
  int fds[2];
  HnOutcome outcome;
  // The outcome still says finished = false, so a failed pipe fails the case instead of passing
  // unseen.
  if (pipe(fds) != 0) return outcome;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    HnCapAddressSpace();
    // Taken after the fork and before load, so memory the test binary had already used is not
    // charged to the case.
    const long before = HnMaxRssKb();
    std::string text;
    int loaded = 0;
    {
      // The block ends the capture before the report is put together. The log text is therefore
      // copied out inside the block.
      redezur::testing::LogCapture log;
      try {
        std::unique_ptr<xnnNetwork> net = load();
        // A refused load comes back as an empty network, so both null and empty count as 0. The
        // value 2 is kept for an exception.
        loaded = net && !net->Empty() ? 1 : 0;
        if (loaded) {
          // The width comes from the loaded network, so a false width that got past the loader
          // becomes an allocation here and shows in the measured growth.
          xnnFloatRuntimeMatrix features(net->Layer(0)->InputDim(), 3);
          xnnNetworkEvaluator eval(net.get(), 3, 3, 3, 1.0f);
          eval.SetFeatures(0, features);
          eval.logLikelihood(0, nullptr);
        }
      } catch (const std::exception& e) {
        text = std::string("threw: ") + e.what() + "\n";
        loaded = 2;
      }
      text += log.Text();
    }
    // The first line holds the two numbers for the parent to parse, and all that follows is log.
    // The growth is read here, after the run, so it covers both the load and the evaluation.
    const std::string report =
        std::to_string(loaded) + " " + std::to_string(HnMaxRssKb() - before) + "\n" + text;
    const ssize_t wrote = write(fds[1], report.data(), report.size());
    (void)wrote;
    // Leaves without the exit handlers and stream flushes of the copied test process, which belong
    // to the parent.
    _exit(0);
  }
  // The parent has to give up its own write end, or read would never report the end of the stream
  // once the child is gone.
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (;;) {
    // An interrupted read is tried again. End of stream or any other error ends the loop with what
    // has arrived so far.
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  // Waits only after the pipe is drained. In the other order a report larger than the pipe's
  // buffer would block the child in write and the parent here.
  waitpid(pid, &status, 0);
  // A child killed by a signal, for example after a crash, did not exit on its own and counts as
  // unfinished.
  outcome.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::istringstream head(got);
  // Starts at a value that means nothing: if the child dies before it reports, got is empty,
  // loaded is not 1 and the growth stays 0.
  int loaded = -1;
  head >> loaded >> outcome.peak_growth_kb;
  outcome.loaded = loaded == 1;
  const size_t eol = got.find('\n');
  if (eol != std::string::npos) outcome.log = got.substr(eol + 1);
  // The child catches the exception and still exits with 0, so the 2 in its report is the only
  // sign that the load or the run threw.
  if (loaded == 2) outcome.finished = false;
  return outcome;
}

// Selects the loader in HnLoad. The nnet2 and quant cases share kKaldiStream, and the two file
// kinds differ only in the precision asked for.
enum class HnFormat { kKaldiStream, kNnet1, kFile32, kFile16 };

// One file and what must come of it: whether it loads, and a piece of text that the child's log
// must contain.
struct HnCase {
  const char* name;
  HnFormat format;
  std::string bytes;
  bool loads;
  const char* logged;
};

std::unique_ptr<xnnNetwork> HnLoad(const HnCase& c) {
  auto net = std::make_unique<xnnNetwork>();
  std::istringstream is(c.bytes);
  int32_t precision = 0;
  bool ok = false;
  if (c.format == HnFormat::kFile32 || c.format == HnFormat::kFile16) {
    // The directory lives to the end of this block. The return expression finishes loading before
    // it is removed.
    redezur::testing::TempDir dir;
    redezur::testing::WriteFile(dir.File("model.bin"), c.bytes);
    return loadKaldiWithPrecision(dir.File("model.bin"),
                                  c.format == HnFormat::kFile16 ? "16bit" : "32bit");
  }
  if (c.format == HnFormat::kKaldiStream) {
    ok = loadKaldiStream(*net, is, &precision);
  } else {
    std::istringstream mvn("<Nnet>\n");
    std::istringstream prior("");
    ok = loadNnet1Streams(*net, is, prior, mvn, &precision, false);
  }
  // Layers read before the failure may still be in the network. They are dropped so that a refused
  // file is reported as empty and not as loaded.
  if (!ok) net->Destroy();
  return net;
}

std::vector<HnCase> HnCases() {
  std::vector<HnCase> cases;
  // The three helpers build the bytes at once and store them, so the body callbacks are not needed
  // after the call.
  const auto nnet1 = [&](const char* name, bool loads, const char* logged,
                         const std::function<void(std::ostream&)>& body) {
    cases.push_back({name, HnFormat::kNnet1, HnNnet1(body), loads, logged});
  };
  const auto nnet2 = [&](const char* name, int32_t count, bool loads, const char* logged,
                         const std::function<void(std::ostream&)>& body) {
    cases.push_back({name, HnFormat::kKaldiStream, HnNnet2(count, body), loads, logged});
  };
  const auto quant = [&](const char* name, bool loads, const char* logged,
                         std::vector<std::unique_ptr<xnnLayerItf>> layers) {
    cases.push_back({name, HnFormat::kKaldiStream, HnQuant(std::move(layers)), loads, logged});
  };

  // Controls: the builders write networks that load and run.
  nnet1("nnet1 affine softmax", true, "", [](std::ostream& os) {
    HnAffine1(os, 3, 4);
    HnHeader(os, "<Softmax>", 3, 3);
  });
  // Four components: the three written here and the softmax that HnNnet2 adds.
  nnet2("nnet2 affine relu affine", 4, true, "", [](std::ostream& os) {
    HnAffine2(os, 4, 2);
    WriteToken(os, true, "<RectifiedLinearComponent>");
    WriteToken(os, true, "</RectifiedLinearComponent>");
    HnAffine2(os, 3, 4);
  });
  quant("quant linear linear", true, "", HnLayers(HnLinear(2, 4), HnLinear(4, 3)));

  // Widths that no weights back.
  nnet1("nnet1 rectifier header", false, "bytes", [](std::ostream& os) {
    // The component carries no weights, so the claim of 400000000 values costs the file only this
    // header.
    HnHeader(os, "<RectifiedLinear>", kHuge, kHuge);
    HnAffine1(os, 3, 4);
    HnHeader(os, "<Softmax>", 3, 3);
  });
  nnet1("nnet1 max pooling header", false, "bytes", [](std::ostream& os) {
    HnAffine1(os, 8, 2);
    HnHeader(os, "<Sigmoid>", 8, 8);
    // The 8 inputs agree with the sigmoid before it, so only the output width is out of
    // proportion.
    HnHeader(os, "<MaxPoolingComponent>", kHuge, 8);
    for (const char* token : {"<PoolSize>", "<PoolStep>", "<PoolStride>"}) {
      WriteToken(os, true, token);
      // Characters 5 and 6 tell the tokens apart: "Si" in <PoolSize> gives 2, while the "St" of
      // <PoolStep> and <PoolStride> gives 1.
      WriteBasicType(os, true, token[5] == 'S' && token[6] == 'i' ? 2 : 1);
    }
    HnAffine1(os, 3, 4);
    HnHeader(os, "<Softmax>", 3, 3);
  });
  nnet2("nnet2 normalize dim", 4, false, "bytes", [](std::ostream& os) {
    HnAffine2(os, 4, 2);
    WriteToken(os, true, "<NormalizeComponent>");
    WriteToken(os, true, "<Dim>");
    WriteBasicType(os, true, kHuge);
    WriteToken(os, true, "</NormalizeComponent>");
    HnAffine2(os, 3, 4);
  });
  nnet2("nnet2 p-norm dims", 4, false, "bytes", [](std::ostream& os) {
    HnAffine2(os, 4, 2);
    WriteToken(os, true, "<PnormComponent>");
    WriteToken(os, true, "<InputDim>");
    // Twice the output width makes proper groups of 2, so the layer agrees with itself and its
    // size is what is left to refuse.
    WriteBasicType(os, true, 2 * kHuge);
    WriteToken(os, true, "<OutputDim>");
    WriteBasicType(os, true, kHuge);
    WriteToken(os, true, "<P>");
    WriteBasicType(os, true, 2.0f);
    WriteToken(os, true, "</PnormComponent>");
    HnAffine2(os, 3, 4);
  });
  quant("quant pure relu", false, "bytes",
        HnLayers(std::make_unique<xnnPureReLULayer>(kHuge, kHuge), HnLinear(2, 3)));
  {
    // The geometry is passed through the nnet1 reader and the widths are set afterwards. With
    // size, step and stride all 1, equal widths fit each other, so the shape alone gives no ground
    // for refusal.
    auto pool = std::make_unique<xnnMaxpoolingLayer>();
    std::ostringstream geometry;
    for (const char* token : {"<PoolSize>", "<PoolStep>", "<PoolStride>"}) {
      WriteToken(geometry, true, token);
      WriteBasicType(geometry, true, int32_t{1});
    }
    std::istringstream in(geometry.str());
    pool->readKaldiLayerNnet1(in);
    pool->SetDims(kHuge, kHuge);
    quant("quant max pooling", false, "bytes", HnLayers(std::move(pool)));
  }

  // Layers that do not fit together.
  nnet1("nnet1 chain", false, "takes 5 inputs but layer 0 gives 3", [](std::ostream& os) {
    HnAffine1(os, 3, 4);
    // The sigmoid stands between the affine part and the rectifier, yet the expected message names
    // layer 0 as the one that gives 3.
    HnHeader(os, "<Sigmoid>", 3, 3);
    HnHeader(os, "<RectifiedLinear>", 5, 5);
    HnAffine1(os, 2, 5);
    HnHeader(os, "<Softmax>", 2, 2);
  });
  nnet1("nnet1 body against header", false, "Sigmoid body 3 x 3 does not fit its header 7 x 7",
        [](std::ostream& os) {
          HnAffine1(os, 3, 4);
          HnHeader(os, "<Sigmoid>", 7, 7);
          HnHeader(os, "<Softmax>", 3, 3);
        });
  nnet1("nnet1 rectifier widens", false, "malformed shapes", [](std::ostream& os) {
    HnAffine1(os, 3, 4);
    HnHeader(os, "<Sigmoid>", 3, 3);
    // Its 3 inputs and 6 outputs agree with both neighbours, so a check of the chain alone would
    // let it through. The fault is a rectifier whose two widths differ.
    HnHeader(os, "<RectifiedLinear>", 6, 3);
    HnAffine1(os, 2, 6);
    HnHeader(os, "<Softmax>", 2, 2);
  });
  nnet2("nnet2 chain", 4, false, "takes 2 inputs but layer 0 gives 4", [](std::ostream& os) {
    HnAffine2(os, 4, 2);
    WriteToken(os, true, "<RectifiedLinearComponent>");
    WriteToken(os, true, "</RectifiedLinearComponent>");
    // Takes 2 where 4 arrive. The rectifier in between states no width, so the mismatch has to be
    // found across it.
    HnAffine2(os, 3, 2);
  });
  quant("quant chain", false, "takes 3 inputs but layer 0 gives 4",
        HnLayers(HnLinear(2, 4), HnLinear(3, 3)));

  // Huge counts and cut records.
  nnet1("nnet1 matrix without data", false, "is larger than the data left", [](std::ostream& os) {
    HnHeader(os, "<AffineTransform>", 100000, 100000);
    for (const char* token : {"<LearnRateCoef>", "<BiasLearnRateCoef>", "<MaxNorm>"}) {
      WriteToken(os, true, token);
      WriteBasicType(os, true, 1.0f);
    }
    // Only the matrix header is written. It claims 40 GB of floats, which the reader must hold
    // against the bytes that remain before it allocates.
    HnMatrix(os, 100000, 100000, false);
  });
  // Two billion components are claimed and two are there, so the reader meets the closing token
  // where it expects another component.
  nnet2("nnet2 component count", 2000000000, false, "Unknown token /Components",
        [](std::ostream& os) { HnAffine2(os, 3, 2); });
  {
    // Starts from the same network as the quant control, so the missing second half is the only
    // difference from a file that loads.
    std::string cut = HnQuant(HnLayers(HnLinear(2, 4), HnLinear(4, 3)));
    cut.resize(cut.size() / 2);
    cases.push_back({"quant cut", HnFormat::kKaldiStream, cut, false, "cut short"});
  }
  {
    // The layer count claims two billion records; one follows.
    ByteBuffer payload;
    // Written by hand because WriteQuantNnet takes a real network. The order is layer count, layer
    // type, matrix type and then the layer's own body.
    payload.Append(int32_t{2000000000});
    payload.Append(int32_t{kXnnLinearLayer});
    payload.Append(int32_t{kXnnMatrixFloat});
    HnLinear(2, 3)->Serialize(payload);
    std::ostringstream os;
    os.put('\0');
    os.put('B');
    WriteToken(os, true, "<QuantNnet>");
    WriteBasicType(os, true, int32_t{32});
    payload.WriteToStream(os);
    WriteToken(os, true, "</QuantNnet>");
    cases.push_back({"quant layer count", HnFormat::kKaldiStream, os.str(), false, "cut short"});
  }

  // A float network the conversion cannot take must not load as a part.
  {
    auto embedding = std::make_unique<xnnEmbeddingLayer>();
    embedding->Table().Resize(4, 5);
    const std::string bytes = HnQuant(HnLayers(std::move(embedding), HnLinear(4, 3)));
    // The same bytes are loaded at both precisions, so the failure in the second case comes from
    // the conversion and not from the file.
    cases.push_back({"float file", HnFormat::kFile32, bytes, true, ""});
    cases.push_back(
        {"16bit conversion", HnFormat::kFile16, bytes, false, "conversion to 16bit failed"});
  }
  return cases;
}

TEST(HostileNetworkFiles, AreRefusedWithinBoundedMemory) {
  for (const HnCase& c : HnCases()) {
    SCOPED_TRACE(c.name);
    // Keeps the cases honest: if the file itself were large, its memory would say nothing about a
    // false claim.
    EXPECT_LT(c.bytes.size(), 1024u) << "the point is a small file";
    const HnOutcome got = HnRunInChild([&c] { return HnLoad(c); });
    EXPECT_TRUE(got.finished) << got.log;
    // The loaded flag and the log of a child that did not finish mean little, so the other checks
    // are left out for this case.
    if (!got.finished) continue;
    EXPECT_EQ(got.loaded, c.loads) << got.log;
    EXPECT_NE(got.log.find(c.logged), std::string::npos) << got.log;
    EXPECT_LT(got.peak_growth_kb, kPeakLimitKb) << got.log;
  }
}

}  // namespace
}  // namespace deradudo
