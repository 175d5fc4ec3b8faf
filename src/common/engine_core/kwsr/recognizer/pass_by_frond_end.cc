/*
 * Buffers ready-made feature frames and hands them out through the front-end interface. One of the
 * Init methods must first set the feature dimension, since PushAudio refuses data without it. A
 * push goes straight to Store in second-stage mode, or first through Stack, which builds
 * overlapping frames in assembled_. Store appends whole frames to store_, where frames_read_ and
 * frames_written_ mark the unread range. Reading and skipping advance the read mark, while peeking
 * leaves it alone. Reset empties the range and makes the next stacking push start with a whole
 * frame.
 */
#include "common/engine_core/kwsr/recognizer/pass_by_frond_end.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <sstream>
#include <utility>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/engine_status_code.h"
#include "common/engine_core/base/file_packer.h"
#include "common/engine_core/base/parse_options.h"

namespace deradudo {

namespace {

// Both codes get the same handling in PushAudio; any other code is refused.
constexpr int32_t kFloatQuantization = 3;
constexpr int32_t kRawQuantization = 9999;
// Must equal the initial store_capacity_ in the class. Store compares against that counter, not
// the vector's size, before it writes, so a smaller vector would be overrun.
constexpr size_t kInitialStore = 100;

}  // namespace

PassByFrondEnd::PassByFrondEnd(const std::string& name) : store_(kInitialStore) {
  name_ = name;
  feature_dim_ = 0;
  sample_rate_ = -1;
}

PassByFrondEnd::~PassByFrondEnd() = default;

// Keys carry the front end's own name as prefix, so several front ends can use different keys.
// With all_keys false, mel_bins_ and state_two_ are not registered and keep their values.
int32_t PassByFrondEnd::ReadOptions(std::istream* is, bool all_keys) {
  ParseOptions po("parses for PassByFrondEnd");
  const std::string p = name_ + ".";
  po.RegisterInt32(p + "featureDim", &dim_option_, "featureDim");
  po.RegisterInt32(p + "sampleRate", &sample_rate_, all_keys ? "sampleRate" : "featureDim");
  if (all_keys) {
    po.RegisterInt32(p + "melBins", &mel_bins_, "melBins");
    po.RegisterBool(p + "state_two", &state_two_, "state_two");
  }
  int32_t result;
  try {
    result = po.ReadConfigStream(*is);
  } catch (const std::exception&) {
    result = kStatusCheckFailed;  // a line without a name
  }
  // The option is read as a signed number so that a negative value can become 0, which CheckDim
  // rejects, instead of wrapping to a huge unsigned dimension.
  feature_dim_ = dim_option_ > 0 ? static_cast<uint32_t>(dim_option_) : 0;
  return result;
}

// as_warning changes the log level alone; the returned status is the same.
int32_t PassByFrondEnd::CheckDim(bool as_warning) {
  if (feature_dim_ != 0) return kStatusOk;
  DERADUDO_LOG_FROM(as_warning ? "Warning" : "Error", "Init")
      << "must set the dim for the" << name_;
  return kStatusCheckFailed;
}

// config is a path when is_file is true and the option text itself otherwise.
int32_t PassByFrondEnd::InitFromConfig(const std::string& config, const std::string& /*unused*/,
                                       bool is_file) {
  std::unique_ptr<std::istream> is;
  if (is_file) {
    auto file = std::make_unique<std::ifstream>(config);
    // A file that cannot be opened reads as empty: the dimension check fails.
    if (!file->is_open())
      is = std::make_unique<std::istringstream>("");
    else
      is = std::move(file);
  } else {
    is = std::make_unique<std::istringstream>(config);
  }
  // Any failure of ReadOptions is reported as kStatusReadFailed, so kStatusCheckFailed from the
  // Init methods means that the dimension is missing.
  if (ReadOptions(is.get(), false) != kStatusOk) {
    DERADUDO_LOG_FROM("Warning", "Init") << "read config file failed";
    return kStatusReadFailed;
  }
  return CheckDim(true);
}

int32_t PassByFrondEnd::InitFromFile(const std::string& path) {
  std::ifstream file(path);
  std::istringstream empty("");
  std::istream* is = file.is_open() ? static_cast<std::istream*>(&file) : &empty;
  if (ReadOptions(is, true) != kStatusOk) {
    DERADUDO_LOG_FROM("Warning", "Init") << "read config file failed";
    return kStatusReadFailed;
  }
  return CheckDim(false);
}

int32_t PassByFrondEnd::InitFromPack(const std::string& entry, const std::string& pack_path) {
  FilePacker pack(pack_path.c_str());
  std::istream* is = pack.GetFileStream(entry);
  if (is == nullptr || !is->good()) {
    DERADUDO_LOG_FROM("Error", "Init") << "get config stream from pack file failed";
    return kStatusReadFailed;
  }
  if (ReadOptions(is, true) != kStatusOk) {
    DERADUDO_LOG_FROM("Warning", "Init") << "read config file failed";
    return kStatusReadFailed;
  }
  return CheckDim(false);
}

// Clearing previous_frame_ restarts the stacking, while the store keeps its memory for the next
// stream.
bool PassByFrondEnd::Reset() {
  frames_written_ = 0;
  frames_read_ = 0;
  previous_frame_.clear();
  return true;
}

bool PassByFrondEnd::InputFinished() { return true; }

// Example with 40 mel bins and dimension 360: a block is 120 floats (480 bytes) and keep is 240. A
// first push of 2400 bytes gives one whole frame of 1440 bytes plus 960 / 480 = 2 more, so three
// frames. A later push of 960 bytes gives two. A refused push returns before previous_frame_ or
// assembled_ changes.
bool PassByFrondEnd::Stack(const float* data, int32_t bytes) {
  const int64_t d = feature_dim_;
  const int64_t m = mel_bins_;
  // A frame must be whole mel rows, at least one shift of them, or the
  // frames made here would not have the feature dimension.
  if (m <= 0 || d % m != 0 || d / m < kRowsPerShift) {
    DERADUDO_LOG_FROM("Error", "PushAudio")
        << "feature dim " << d << " is not a stack of mel rows (mel bins " << m << ") for "
        << name_;
    return false;
  }
  const int64_t unit = 4 * (d / 3);
  if (unit == 0 || bytes % unit != 0) return false;
  if (previous_frame_.empty() && bytes < 4 * d) return false;

  const int64_t block = static_cast<int64_t>(kRowsPerShift) * m;
  const int64_t keep = d - block;  // the newest rows of the previous frame
  assembled_.clear();
  const float* next = data;
  int64_t k;
  if (previous_frame_.empty()) {
    previous_frame_.assign(data, data + d);
    assembled_.insert(assembled_.end(), data, data + d);
    k = (bytes - 4 * d) / (4 * block);
    next = data + d;
  } else {
    k = bytes / (4 * block);
  }
  std::vector<float> frame(static_cast<size_t>(d));
  for (int64_t i = 0; i < k; ++i) {
    // The oldest three rows drop out, the rest move to the front and the new block fills the end.
    // Since keep + block equals d, the whole frame is overwritten, and the swap below can recycle
    // the old buffer.
    std::copy(previous_frame_.begin() + block, previous_frame_.end(), frame.begin());
    std::copy(next, next + block, frame.begin() + keep);
    next += block;
    assembled_.insert(assembled_.end(), frame.begin(), frame.end());
    previous_frame_.swap(frame);
  }
  return true;
}

void PassByFrondEnd::Store(const float* frames, int32_t bytes) {
  const int64_t d = feature_dim_;
  if (bytes % (4 * d) != 0) {
    DERADUDO_LOG_FROM("Error", "PushAudio")
        << "only support raw feature input with multiples of the feature frames configure "
           "feature dim is:"
        << d;
  }
  // Rounds down, so floats beyond the last whole frame are not stored.
  const uint64_t n = static_cast<uint64_t>(bytes / (4 * d));
  if (n == 0) return;
  // Frames already read are never looked at again: move the unread ones to
  // the front so that a long stream reuses the store instead of growing it.
  if (frames_read_ > 0) {
    // With 10 written and 4 read, frames 4 to 9 move to 0 to 5 and the counts become 6 and 0.
    // Ascending order matters, as each target slot is then already read or already moved. Swapping
    // keeps the old buffers for reuse.
    for (uint64_t i = frames_read_; i < frames_written_; ++i) {
      store_[i - frames_read_].swap(store_[i]);
    }
    frames_written_ -= frames_read_;
    frames_read_ = 0;
  }
  if (frames_written_ + n > store_capacity_) {
    // Doubles, or jumps to the needed size if that is larger: 90 unread frames plus 20 new ones
    // give 200 slots, plus 300 give 390.
    store_capacity_ = std::max(store_capacity_ * 2, frames_written_ + n);
    store_.resize(store_capacity_);
  }
  for (uint64_t i = 0; i < n; ++i) {
    store_[frames_written_ + i].assign(frames + i * d, frames + (i + 1) * d);
  }
  frames_written_ += n;
}

bool PassByFrondEnd::PushAudio(const int16_t* data, int32_t count, int32_t quantization) {
  if (quantization != kFloatQuantization && quantization != kRawQuantization) {
    DERADUDO_LOG_FROM("Error", "PushAudio") << "only support raw feature input for " << name_;
    return false;
  }
  // A zero dimension must stop here, because Stack and Store divide by it.
  if (data == nullptr || count <= 0 || feature_dim_ == 0) return false;
  const float* floats = reinterpret_cast<const float*>(data);
  if (!state_two_) {
    if (!Stack(floats, count)) return false;
    Store(assembled_.data(), static_cast<int32_t>(assembled_.size() * sizeof(float)));
    return true;
  }
  Store(floats, count);
  return true;
}

// Writes one frame per column and leaves the read mark alone; the callers decide whether the
// frames count as read. With nothing ready the matrix is not touched, so ReadFeatures callers must
// go by the returned count.
uint64_t PassByFrondEnd::CopyReady(uint64_t max_frames, xnnFloatRuntimeMatrix& features) {
  const uint64_t n = std::min(max_frames, NumFramesReady());
  if (n == 0) return 0;
  if (features.Rows() != feature_dim_ || features.Cols() != n) features.Resize(feature_dim_, n);
  for (uint64_t i = 0; i < n; ++i) {
    const std::vector<float>& frame = store_[frames_read_ + i];
    std::copy(frame.begin(), frame.end(), features.Col(i));
  }
  return n;
}

uint64_t PassByFrondEnd::ReadFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) {
  const uint64_t n = CopyReady(max_frames, features);
  frames_read_ += n;
  return n;
}

uint64_t PassByFrondEnd::PeekFeatures(uint64_t max_frames, xnnFloatRuntimeMatrix& features) {
  const uint64_t n = CopyReady(max_frames, features);
  if (n == 0) features.ResizeToNoColumns(feature_dim_);
  return n;
}

uint64_t PassByFrondEnd::SkipFeatures(uint64_t max_frames) {
  const uint64_t n = std::min(max_frames, NumFramesReady());
  frames_read_ += n;
  return n;
}

// Cannot wrap below zero, because reading and skipping are capped by this same difference.
uint64_t PassByFrondEnd::NumFramesReady() { return frames_written_ - frames_read_; }

// Feature input has no audio samples, so this and the window query log an error and return 0;
// callers must not divide by it.
int32_t PassByFrondEnd::NumSamplePerFrameShift() {
  DERADUDO_LOG_FROM("Error", "NumSamplePerFrameShift")
      << "only support raw feature input for " << name_;
  return 0;
}

int32_t PassByFrondEnd::NumSamplePerFrameWindow() {
  DERADUDO_LOG_FROM("Error", "NumSamplePerFrameWindow")
      << "only support raw feature input for " << name_;
  return 0;
}

std::string PassByFrondEnd::StrInputType() {
  DERADUDO_LOG_FROM("Error", "StrInputType") << "only support raw feature input for " << name_;
  return std::string();
}

void PassByFrondEnd::LoadKaldiFeatureArk(const std::string& /*path*/) {}

}  // namespace deradudo
