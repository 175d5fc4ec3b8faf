/*
 * Turns 16-bit PCM into feature frames by way of a configurable chain of components. One of the
 * Init calls must succeed first: it reads the options, fixes the sample rate and frame sizes,
 * builds the chain, reads the options again and initialises the components. PushAudio then queues
 * samples, ExtractFrames cuts them into windows, and ProcessAll moves these along the chain
 * towards output_buffer_, from which the Read, Peek and Skip calls take frames. InputFinished
 * flushes the tail, and Reset clears the stream state but keeps the chain. LoadKaldiFeatureArk
 * bypasses the queue and feeds stored rows to the first component.
 */
#include "common/engine_core/fe/frontend_pipeline.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/file_packer.h"
#include "common/engine_core/base/kaldi_io.h"
#include "common/engine_core/fe/pipeline_builder.h"

namespace deradudo {

namespace {
// Frames cut between two processing passes.
constexpr int32_t kFramesPerBatch = 8;
// Analysis windows are tens of milliseconds; a second is far past any use.
constexpr int32_t kMaxFrameMs = 1000;
}  // namespace

// The options are bound to member fields, so reading a config writes straight into them, and an
// option the config does not name keeps its default from the class.
FrontendPipeline::FrontendPipeline()
    : options_("config parser for frontend pipeline"), output_buffer_("FeatureBuffer") {
  options_.RegisterString("input-type", &input_type_,
                          "input type (e.g. FE_RAW, FE_8K_16BIT_PCM, FE_16K_16BIT_PCM)");
  options_.RegisterString("output-type", &output_type_,
                          "output type (e.g. FE_RAW, FE_MFCC_0_D_A+N+P, FE_LOGFB_D_A+N+P)");
  options_.RegisterInt32("frame-length", &frame_length_ms_, "Frame length in milliseconds");
  options_.RegisterInt32("frame-shift", &frame_shift_ms_, "Frame shift in milliseconds");
}

FrontendPipeline::~FrontendPipeline() = default;

// The unnamed second parameter only gives the three readers one signature, so that Initialise can
// call any of them through OptionReader.
int32_t FrontendPipeline::ReadFromFile(const std::string& path, const std::string&) {
  // A file that cannot be opened reads as 0 (the reader has named it) and
  // changes no option: the default chain is built.
  if (options_.ReadConfigFile(path) != kStatusOk) {
    DERADUDO_LOG("Warning") << "read config file failed";
    return kStatusReadFailed;
  }
  return kStatusOk;
}

int32_t FrontendPipeline::ReadFromString(const std::string& text, const std::string&) {
  if (options_.ReadConfigString(text) != kStatusOk) {
    DERADUDO_LOG("Warning") << "read config file failed";
    return kStatusReadFailed;
  }
  return kStatusOk;
}

// Opens the pack afresh on each call, so the second read made by Initialise gets its own stream
// instead of one already consumed.
int32_t FrontendPipeline::ReadFromPack(const std::string& entry, const std::string& pack_path) {
  FilePacker packer(pack_path.c_str());
  std::istream* is = packer.GetFileStream(entry);
  if (is == nullptr || !is->good()) {
    DERADUDO_LOG("Error") << "get config stream from pack file failed";
    return kStatusReadFailed;
  }
  if (options_.ReadConfigStream(*is) != kStatusOk) {
    DERADUDO_LOG("Warning") << "read config file failed";
    return kStatusReadFailed;
  }
  return kStatusOk;
}

// config is a path when is_file is true, otherwise it is the option text itself.
int32_t FrontendPipeline::InitFromConfig(const std::string& config, const std::string&,
                                         bool is_file) {
  return Initialise(is_file ? &FrontendPipeline::ReadFromFile : &FrontendPipeline::ReadFromString,
                    config, std::string());
}

int32_t FrontendPipeline::InitFromFile(const std::string& path) {
  return Initialise(&FrontendPipeline::ReadFromFile, path, std::string());
}

int32_t FrontendPipeline::InitFromPack(const std::string& entry, const std::string& pack_path) {
  return Initialise(&FrontendPipeline::ReadFromPack, entry, pack_path);
}

// Reads the same source twice. The first pass supplies the types and frame sizes needed to build
// the chain; BuildPipeline is handed options_, so the second pass can fill options that belong to
// the components.
int32_t FrontendPipeline::Initialise(OptionReader reader, const std::string& a,
                                     const std::string& b) {
  // components_ is tested as well because a failure after the chain was built leaves it in place:
  // such an object refuses another attempt, while one that failed earlier can be initialised
  // again.
  if (initialised_ || !components_.empty()) {
    DERADUDO_LOG("Error") << "frontend pipeline is already initialised";
    return kStatusCheckFailed;
  }
  int32_t rc = (this->*reader)(a, b);
  if (rc != kStatusOk) return rc;
  // The window is allocated from these before anything else checks them,
  // and a shift of nothing would never move on.
  for (const auto& [name, ms] : {std::pair<const char*, int32_t>{"frame-length", frame_length_ms_},
                                 std::pair<const char*, int32_t>{"frame-shift", frame_shift_ms_}}) {
    if (ms < 1 || ms > kMaxFrameMs) {
      DERADUDO_LOG("Warning") << "option " << name << "=" << ms
                              << " refused: it must be between 1 and " << kMaxFrameMs << " ms";
      return kStatusCheckFailed;
    }
  }
  int32_t rate = 0;
  // A raw type has no sample rate, so window and shift both come out as 0 and ExtractFrames
  // returns without cutting anything.
  if (input_type_.find("FE_RAW") != std::string::npos) {
    rate = 0;
  } else if (input_type_ == "FE_16K_16BIT_PCM") {
    rate = 16000;
  } else if (input_type_ == "FE_8K_16BIT_PCM") {
    rate = 8000;
  } else {
    DERADUDO_LOG("Warning") << "unknown input type " << input_type_;
    return kStatusCheckFailed;
  }
  sample_rate_ = rate;
  // At 16000 Hz, 25 ms gives 400 samples and a 10 ms shift gives 160; at 8000 Hz they are 200 and
  // 80.
  samples_per_window_ = static_cast<int32_t>(static_cast<int64_t>(rate) * frame_length_ms_ / 1000);
  samples_per_shift_ = static_cast<int32_t>(static_cast<int64_t>(rate) * frame_shift_ms_ / 1000);
  window_buffer_.assign(static_cast<size_t>(std::max(samples_per_window_, 0)), 0.0f);
  shift_buffer_.assign(static_cast<size_t>(std::max(samples_per_shift_, 0)), 0.0f);

  PipelineComponents built;
  BuildPipeline(output_type_, {rate, samples_per_window_, samples_per_shift_}, &options_, &built);
  components_ = std::move(built.list);
  waveform_indexes_ = built.waveform_indexes;
  decimation_factor_ = built.decimation_factor;
  // The pitch component takes a shift of samples from the front of the
  // queue, which holds only a window's worth when a frame is cut.
  if (waveform_indexes_.size() >= 2 && samples_per_shift_ > samples_per_window_) {
    DERADUDO_LOG("Warning") << "option frame-shift=" << frame_shift_ms_
                            << " refused: with pitch it must not exceed frame-length="
                            << frame_length_ms_;
    return kStatusCheckFailed;
  }

  // This has to come after BuildPipeline and before the Init calls, so that components start from
  // their final option values.
  rc = (this->*reader)(a, b);
  if (rc != kStatusOk) return rc;
  for (auto& c : components_) c->Init();
  // The output buffer hangs on the last component, or on nothing when the chain is empty. Its
  // dimension is asked for only after its own Init.
  Connect(&output_buffer_, components_.empty() ? nullptr : components_.back().get());
  output_buffer_.Init();
  feature_dim_ = static_cast<uint32_t>(output_buffer_.OutputDim());
  // Set last, so that if a component's Init throws, the object still counts as uninitialised and
  // PushAudio refuses audio.
  initialised_ = true;
  return kStatusOk;
}

// Prepares for a new stream with the same configuration: options, chain and initialised_ stay as
// they are, while frame numbering starts again at 0.
bool FrontendPipeline::Reset() {
  input_finished_ = false;
  queue_.Clear();
  frame_counter_ = 0;
  energy_log_.clear();
  for (auto& c : components_) c->Reset();
  output_buffer_.Reset();
  return true;
}

// Measures the window at the front of the queue, so it must run before the frame's samples are
// dropped. At the end of input fewer than a window may remain, hence the minimum. The 1e-6 keeps
// the logarithm finite: an all-zero window gives -60 dB, and 400 queued values of 100 give about
// 66 dB.
void FrontendPipeline::LogEnergy() {
  const size_t n = std::min(queue_.Size(), static_cast<size_t>(samples_per_window_));
  const float* x = queue_.Data();
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  energy_log_.push_back({frame_counter_, 10.0 * std::log10(1e-6 + sum)});
  ++frame_counter_;
}

bool FrontendPipeline::ProcessAll() {
  bool ok = true;
  // The call stands to the left of && so that every component still runs after an earlier one has
  // failed.
  for (auto& c : components_) ok = c->ProcessFrames() && ok;
  return ok;
}

// The caller guarantees at least a full window in the queue. The first component gets overlapping
// windows, the pitch component only the shift, so it sees each sample once: with 400 and 160, the
// first frame passes samples 0-399 and 0-159, the second 160-559 and 160-319. A refused frame
// returns before the drop and leaves its samples queued.
bool FrontendPipeline::CutFrame() {
  const size_t w = static_cast<size_t>(samples_per_window_);
  const size_t s = static_cast<size_t>(samples_per_shift_);
  std::memcpy(window_buffer_.data(), queue_.Data(), w * sizeof(float));
  if (!components_.front()->AcceptFrames(nullptr, window_buffer_.data(), w)) return false;
  if (waveform_indexes_.size() >= 2) {
    std::memcpy(shift_buffer_.data(), queue_.Data(), s * sizeof(float));
    FrontendComponentInterface* pitch =
        components_[static_cast<size_t>(waveform_indexes_.back())].get();
    if (!pitch->AcceptFrames(nullptr, shift_buffer_.data(), s)) return false;
  }
  LogEnergy();
  queue_.Drop(s);
  return true;
}

// Cuts every full window in the queue; a remainder shorter than a window waits for the next push.
// Once input has finished, the remainder also goes to the pitch component, if there is one.
bool FrontendPipeline::ExtractFrames() {
  const int32_t w = samples_per_window_;
  const int32_t s = samples_per_shift_;
  if (w <= 0 || s <= 0 || components_.empty()) return true;
  while (static_cast<int64_t>(queue_.Size()) >= w) {
    // With 1000 samples queued, a window of 400 and a shift of 160, this is 600 / 160 + 1 = 4
    // frames, and 360 samples stay behind.
    const int32_t available = (static_cast<int32_t>(queue_.Size()) - w) / s + 1;
    const int32_t batch = std::min(available, kFramesPerBatch);
    for (int32_t i = 0; i < batch; ++i) {
      if (!CutFrame()) return false;
    }
    // After the end of input the passes are held back, so that one final pass sees the last
    // windows and the padded pitch tail together.
    if (!input_finished_) ProcessAll();
  }
  if (!input_finished_) return true;
  if (waveform_indexes_.size() >= 2) {
    FrontendComponentInterface* pitch =
        components_[static_cast<size_t>(waveform_indexes_.back())].get();
    // Feeds the tail in whole shifts, the last one padded with zeros: 360 samples become 160, 160
    // and 40 plus 120 zeros. Each piece also adds an energy record and advances the frame counter.
    while (queue_.Size() > 0) {
      const size_t take = std::min(queue_.Size(), static_cast<size_t>(s));
      std::fill(shift_buffer_.begin(), shift_buffer_.end(), 0.0f);
      std::memcpy(shift_buffer_.data(), queue_.Data(), take * sizeof(float));
      if (!pitch->AcceptFrames(nullptr, shift_buffer_.data(), static_cast<uint64_t>(s))) {
        return false;
      }
      LogEnergy();
      queue_.Drop(take);
    }
  }
  ProcessAll();
  return true;
}

// count is halved to get the number of samples, so 3200 queues 1600. Null or empty input adds
// nothing, but whatever is already queued is still examined.
bool FrontendPipeline::PushAudio(const int16_t* samples, int32_t count, int32_t quantization) {
  if (!initialised_) {
    DERADUDO_LOG("Error") << "frontend pipeline is not initialised";
    return false;
  }
  if (quantization != 1 && quantization != 2) {
    DERADUDO_LOG("Error") << "unsupported wav quantization";
  } else if (samples != nullptr && count > 0) {
    queue_.AppendInt16(samples, static_cast<size_t>(count / 2));
  }
  return ExtractFrames();
}

bool FrontendPipeline::InputFinished() {
  if (!initialised_) return true;
  // Must be set before ExtractFrames, which flushes the tail only when it sees this flag. The
  // components are told of the end last, after they have received their final frames.
  input_finished_ = true;
  ExtractFrames();
  for (auto& c : components_) c->InputFinished();
  return true;
}

// Pops exactly as many frames as PeekFeatures copied, so nothing is lost when fewer than
// max_frames are ready.
uint64_t FrontendPipeline::ReadFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) {
  const uint64_t n = PeekFeatures(max_frames, features);
  for (uint64_t i = 0; i < n; ++i) output_buffer_.Frames().PopColumn();
  return n;
}

// Limited to the frames present, so no column is popped from an empty buffer.
uint64_t FrontendPipeline::SkipFeatures(uint64_t max_frames) {
  if (!initialised_) return 0;
  const uint64_t n = std::min(max_frames, output_buffer_.NumFrames());
  for (uint64_t i = 0; i < n; ++i) output_buffer_.Frames().PopColumn();
  return n;
}

// Copies up to max_frames without removing them, so a second call returns the same frames again.
// Before initialisation the matrix keeps its row count and loses its columns.
uint64_t FrontendPipeline::PeekFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) {
  if (!initialised_) {
    if (features.Cols() != 0) features.Resize(features.Rows(), 0);
    return 0;
  }
  const uint64_t n = output_buffer_.Frames().CopyRingColumns(max_frames, features);
  // Nothing copied still tells the frame size.
  if (n == 0) features.ResizeToNoColumns(FeatureDim());
  return n;
}

uint64_t FrontendPipeline::NumFramesReady() {
  return initialised_ ? output_buffer_.NumFrames() : 0;
}

bool FrontendPipeline::IsOutputEmpty() { return NumFramesReady() == 0; }

// Counts input samples between two output frames: a shift of 160 with a decimation factor of 3
// gives 480.
int32_t FrontendPipeline::NumSamplePerFrameShift() {
  return samples_per_shift_ * decimation_factor_;
}

int32_t FrontendPipeline::NumSamplePerFrameWindow() { return samples_per_window_; }

int64_t FrontendPipeline::FrameShiftInMs() {
  return static_cast<int64_t>(frame_shift_ms_) * decimation_factor_;
}

std::string FrontendPipeline::StrInputType() { return input_type_; }

// This is the output size of the first component in the chain, or 0 when there is none.
int32_t FrontendPipeline::NumMelBins() {
  return components_.empty() ? 0 : components_.front()->OutputDim();
}

// Reads the first matrix of a binary archive: a key, one white-space character, a zero byte and
// 'B', the token FM, the row and column counts, then the floats row by row. Each row enters the
// first component as one frame.
void FrontendPipeline::LoadKaldiFeatureArk(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  if (!is.is_open()) {
    DERADUDO_LOG("Error") << "error opening " << path;
    return;
  }
  if (components_.empty()) return;
  is.seekg(0, std::ios::end);
  const std::streamoff file_size = is.tellg();
  is.seekg(0, std::ios::beg);
  int ch = is.get();
  while (ch != EOF && !std::isspace(ch)) ch = is.get();
  // ch is the white-space character after the key.
  if (is.get() != '\0' || is.get() != 'B') {
    DERADUDO_LOG("Error") << "only support kaldi binary format";
    return;
  }
  int32_t rows = 0;
  int32_t cols = 0;
  try {
    std::string token;
    ReadToken(is, true, &token);
    if (token != "FM") {
      DERADUDO_LOG("Error") << ": Expected token "
                            << "FM"
                            << ", got " << token;
      return;
    }
    ReadBasicType(is, true, &rows);
    ReadBasicType(is, true, &cols);
  } catch (const std::runtime_error&) {
    return;  // the reader has reported it
  }
  const std::streamoff left = file_size - is.tellg();
  // Compares the declared size with the bytes left before a row is allocated: 100 x 40 needs 16000
  // bytes. Zero rows are accepted and lead straight to the end-of-input calls.
  if (rows < 0 || cols <= 0 ||
      static_cast<int64_t>(rows) * cols * static_cast<int64_t>(sizeof(float)) > left) {
    DERADUDO_LOG("Error") << "feature matrix of " << rows << " x " << cols << " does not fit in "
                          << path;
    return;
  }
  std::vector<float> row(static_cast<size_t>(cols));
  FrontendComponentInterface* first = components_.front().get();
  for (int32_t r = 0; r < rows; ++r) {
    if (!is.read(reinterpret_cast<char*>(row.data()),
                 static_cast<std::streamsize>(row.size() * sizeof(float)))) {
      DERADUDO_LOG("Error") << "read matrix error";
      return;
    }
    if (!first->AcceptFrames(nullptr, row.data(), row.size())) {
      DERADUDO_LOG("Error") << "error loading feature, "
                            << "try to check feature dimension in config file";
      // A refused row is left out and the following rows are still tried.
      continue;
    }
    ProcessAll();
  }
  for (auto& c : components_) c->InputFinished();
}

}  // namespace deradudo
