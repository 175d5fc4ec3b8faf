// In single-utterance mode an ended detector takes no more audio until it is
// reset: what it holds stays bounded however long the host feeds it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/engine_core/vad/nn_vad.h"
#include "common/engine_core/vad/vad_test_support.h"

namespace deradudo {
namespace {

using testing::ScriptedAudio;
using testing::ScriptedVad;

constexpr int32_t kBlockFrames = 2;  // 20 ms per call, as the audio engine feeds
constexpr int32_t kSamplesPerFrame = 160;

struct EndedInputCase {
  const char* name;
  bool buffered;  // SetData2 and GetResult, else SetData and Detect
};

class EndedInputTest : public ::testing::TestWithParam<EndedInputCase> {
 protected:
  // Feeds the audio in 20 ms calls through the case's interface.
  static void Feed(PimVad* vad, const std::vector<int16_t>& audio, bool buffered) {
    const size_t block = kBlockFrames * kSamplesPerFrame;
    for (size_t i = 0; i + block <= audio.size(); i += block) {
      if (buffered) {
        vad->SetData2(audio.data() + i, static_cast<int32_t>(block * 2), false);
        PimVadResult* result = vad->GetResult();
        PimVad::FreeResult(&result);
      } else {
        vad->SetData(audio.data() + i, static_cast<int32_t>(block * 2));
        vad->Detect(false);
      }
    }
  }
};

TEST_P(EndedInputTest, EndedEngineHoldsNoMoreThanOneCallUntilReset) {
  const EndedInputCase& c = GetParam();
  ScriptedVad v;
  ASSERT_NE(nullptr, v.vad);
  NNVad* engine = dynamic_cast<NNVad*>(v.vad);
  ASSERT_NE(nullptr, engine);
  // One utterance, then ten minutes of speech the ended engine must not keep.
  Feed(v.vad, ScriptedAudio(700, {{100, 300}}), c.buffered);
  ASSERT_EQ(1u, v.rec.Of('e').size()) << "the utterance ended";
  const size_t kept = engine->kept_samples();
  const uint64_t pending = engine->pending_frames();
  const std::vector<int16_t> minute = ScriptedAudio(6000, {{0, 6000}});
  for (int i = 0; i < 10; ++i) Feed(v.vad, minute, c.buffered);
  EXPECT_LE(engine->kept_samples(), kept) << "audio queued after the end";
  EXPECT_LE(engine->pending_frames(), pending) << "features queued after the end";
  EXPECT_EQ(1u, v.rec.Of('s').size());
  EXPECT_EQ(1u, v.rec.Of('e').size());

  // Reset opens the next utterance as before.
  v.vad->Reset();
  Feed(v.vad, ScriptedAudio(700, {{100, 300}}), c.buffered);
  EXPECT_EQ(2u, v.rec.Of('s').size());
  EXPECT_EQ(2u, v.rec.Of('e').size());
}

const EndedInputCase kEndedInputCases[] = {{"Direct", false}, {"Buffered", true}};

INSTANTIATE_TEST_SUITE_P(Interfaces, EndedInputTest, ::testing::ValuesIn(kEndedInputCases),
                         [](const ::testing::TestParamInfo<EndedInputCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace deradudo
