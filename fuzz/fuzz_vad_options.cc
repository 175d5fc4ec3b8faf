// The detector's option file (vq_vad/vq_vad.cfg: its "NNVAD::" options and
// those of its feature pipeline), read as the detector reads it when it is
// made, over the workspace's network. A detector that is made is fed a
// second of a tone and silence through both ways in, and its results are
// taken and freed.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common/engine_core/vad/pim_vad.h"
#include "fuzz_loader_support.h"

namespace {

// Half a second of a 16 kHz tone, then half a second of silence.
const std::vector<int16_t>& Audio() {
  static const std::vector<int16_t> audio = [] {
    std::vector<int16_t> v(16000, 0);
    for (size_t i = 0; i < 8000; ++i) {
      v[i] = static_cast<int16_t>(9000.0 * std::sin(0.3 * static_cast<double>(i)));
    }
    return v;
  }();
  return audio;
}

void FreeResult(deradudo::PimVadResult* result) { deradudo::PimVad::FreeResult(&result); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_loader::Quiet();
  static const std::string path = fuzz_loader::ScratchDir() + "/vq_vad.cfg";
  static const std::string model =
      std::string(REDEZUR_FUZZ_DATA_DIR) + "/common/engine_core/vad/energy_logfb.bin";
  fuzz_loader::WriteBytes(path, data, size);
  deradudo::PimVad* vad = nullptr;
  try {
    vad = deradudo::PimVad::Create(path.c_str(), model.c_str());
  } catch (const std::exception&) {
    // The pipeline's components raise their configuration errors; the
    // detector wrapper creates detectors inside a handler as well.
    return 0;
  }
  if (vad == nullptr) return 0;
  const std::vector<int16_t>& audio = Audio();
  constexpr size_t kPiece = 1600;  // 100 ms
  vad->Reset();
  for (size_t at = 0; at < audio.size(); at += kPiece) {
    vad->SetData(audio.data() + at, static_cast<int32_t>(kPiece * 2));
    vad->Detect(false);
  }
  vad->Detect(true);
  FreeResult(vad->GetResult());
  vad->Reset();
  for (size_t at = 0; at < audio.size(); at += kPiece) {
    const bool last = at + kPiece >= audio.size();
    vad->SetData2(audio.data() + at, static_cast<int32_t>(kPiece * 2), last);
    FreeResult(vad->GetResult());
  }
  deradudo::PimVad::Destroy(vad);
  return 0;
}
