/*
 * Feeds a multichannel delay line numbered samples, frame after frame, and checks that each comes
 * back in place exactly the set number of samples later, with silence before the first. It also
 * checks which shapes creation refuses.
 */
#include "aec/delay/delay_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "aec/common/fe_codes.h"

namespace redezur {
namespace {

TEST(DelayLineTest, DelaysEveryChannelBySetSamples) {
  struct Case {
    // The cases cover no delay, whole frames, the full maximum and 333 samples, which ends inside
    // a 160-sample frame.
    int channels, frame, max_delay, delay;
  } cases[] = {
      {1, 160, 480, 0},   {1, 160, 480, 160}, {2, 160, 480, 480},
      {2, 160, 500, 333}, {1, 7, 0, 0},       {3, 10, 25, 25},
  };
  for (const Case& c : cases) {
    delay_line* d = nullptr;
    ASSERT_EQ(kFeOk, delay_line_create(c.channels, c.frame, c.max_delay, &d));
    EXPECT_EQ(c.max_delay, delay_line_max_delay(d));
    delay_line_set_delay(d, c.delay);
    std::vector<int16_t> frame(static_cast<size_t>(c.channels) * c.frame);
    // The value encodes time and channel, and the added 1 keeps time zero distinct from silence.
    // The largest value, 6400 + 1000, fits in int16_t.
    int16_t t = 0;
    for (int call = 0; call < 40; ++call, t = static_cast<int16_t>(t + c.frame)) {
      for (int ch = 0; ch < c.channels; ++ch) {
        for (int i = 0; i < c.frame; ++i)
          frame[ch * c.frame + i] = static_cast<int16_t>(1 + t + i + 1000 * ch);
      }
      delay_line_process(d, frame.data());
      for (int ch = 0; ch < c.channels; ++ch) {
        for (int i = 0; i < c.frame; ++i) {
          int at = t + i - c.delay;  // the sample's time; before 0: silence
          int16_t want = at < 0 ? 0 : static_cast<int16_t>(1 + at + 1000 * ch);
          ASSERT_EQ(want, frame[ch * c.frame + i]) << "frame " << c.frame << " max " << c.max_delay
                                                   << " delay " << c.delay << " call " << call;
        }
      }
    }
    delay_line_free(d);
  }
}

TEST(DelayLineTest, RefusesEmptyShapes) {
  // Starts non-null to show that a refused creation clears the pointer.
  delay_line* d = reinterpret_cast<delay_line*>(1);
  EXPECT_EQ(kFeInvalidValue, delay_line_create(0, 160, 10, &d));
  EXPECT_EQ(nullptr, d);
  EXPECT_EQ(kFeInvalidValue, delay_line_create(1, 0, 10, &d));
  EXPECT_EQ(kFeInvalidValue, delay_line_create(1, 160, -1, &d));
}

}  // namespace
}  // namespace redezur
