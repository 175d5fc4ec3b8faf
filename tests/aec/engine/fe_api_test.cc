/*
 * Checks the C interface of the front end: fe_config_default fills a record, fe_init turns it into
 * a handle or returns null, and fe_process pushes bytes through that handle. Input is buffered
 * between calls, so output comes in whole frames whatever the call lengths are. The tests cover
 * refused settings, error codes, leftover bytes across calls and resets, and equality between one
 * long call and many short ones.
 */
#include "aec/api/fe_api.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "aec/engine/fe_engine.h"
#include "aec/engine/fe_handle.h"

namespace redezur {
namespace {

// fe_uninit wants the address of a handle pointer, so it gets that of the local copy. unique_ptr
// skips the deleter for null, which fe_uninit would answer with an error.
struct HandleCloser {
  void operator()(fe_handle* h) const { fe_uninit(&h); }
};
using HandlePtr = std::unique_ptr<fe_handle, HandleCloser>;

fe_config Defaults() {
  fe_config c;
  EXPECT_EQ(0, fe_config_default(&c));
  c.alg_TDE_fixed = 0;
  return c;
}

// Rounds an odd byte count down to whole samples, so 320123 becomes 320122. Samples are stored low
// byte first: -2 becomes 0xfe, 0xff. The two sines peak below 5000 together and can't overflow 16
// bits.
std::vector<uint8_t> Pcm(size_t bytes, double freq) {
  std::vector<uint8_t> b(bytes & ~size_t{1});
  for (size_t i = 0; i < b.size() / 2; ++i) {
    const int16_t v = static_cast<int16_t>(4000 * std::sin(freq * i) + 1000 * std::sin(0.9 * i));
    b[2 * i] = static_cast<uint8_t>(v & 0xff);
    b[2 * i + 1] = static_cast<uint8_t>((v >> 8) & 0xff);
  }
  return b;
}

TEST(FeApiTest, DefaultsVersionsAndRefusedConfigurations) {
  fe_config c;
  EXPECT_EQ(kFeApiNullArgument, fe_config_default(nullptr));
  ASSERT_EQ(0, fe_config_default(&c));
  EXPECT_EQ(16000, c.sampling_rate);
  EXPECT_EQ(kFeAlgAec, c.alg_type);
  EXPECT_STREQ("aes_asr", c.asr_src);
  EXPECT_EQ(-1, c.alg_VAD_delay);
  EXPECT_EQ(-1.0f, c.alg_AES_beta_vad);
  EXPECT_STREQ("20200702;fe aec v2.0.202304", fe_get_version(5));
  EXPECT_STREQ("20200702;fe rtc v2.1.0.20201026", fe_get_version(6));
  EXPECT_STREQ("20200702;alg_type ==> version error", fe_get_version(7));

  // Each entry spoils one field of a record that is otherwise accepted, so a refusal can be traced
  // to that field.
  struct Case {
    const char* what;
    void (*change)(fe_config*);
  };
  const Case refused[] = {
      {"44100 Hz", [](fe_config* x) { x->sampling_rate = 44100; }},
      {"two microphones", [](fe_config* x) { x->mic_num = 2; }},
      {"two outputs", [](fe_config* x) { x->out_num = 2; }},
      {"three bytes a sample", [](fe_config* x) { x->bytes_per_sample = 3; }},
      {"algorithm 7", [](fe_config* x) { x->alg_type = 7; }},
      {"algorithm 6 has no implementation", [](fe_config* x) { x->alg_type = 6; }},
      {"tap naming no stage", [](fe_config* x) { x->asr_src = "agc"; }},
      {"no tap", [](fe_config* x) { x->asr_src = nullptr; }},
      {"missing model", [](fe_config* x) { x->vad_model_file = "/nonexistent/dtd.txt"; }},
  };
  for (const Case& k : refused) {
    fe_config x = Defaults();
    k.change(&x);
    // Wrapped in HandlePtr so that a handle returned against expectation is still released.
    EXPECT_EQ(nullptr, HandlePtr(fe_init(&x))) << k.what;
  }
  EXPECT_EQ(nullptr, fe_init(nullptr));
  fe_handle* none = nullptr;
  EXPECT_EQ(kFeApiNullArgument, fe_uninit(&none));

  fe_config x = Defaults();
  // An out-of-range switch is not refused: the handle's own copy of the configuration holds 1
  // instead.
  x.alg_TDE_enable = 7;
  HandlePtr h(fe_init(&x));
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1, h->config.alg_TDE_enable);
  EXPECT_NE(nullptr, h->engine->estimator);
  EXPECT_EQ(7, x.alg_TDE_enable);  // the caller's record is left alone
}

TEST(FeApiTest, AnyLengthComesOutInWholeFrames) {
  fe_config c = Defaults();
  HandlePtr h(fe_init(&c));
  ASSERT_NE(nullptr, h);
  const std::vector<uint8_t> mic = Pcm(4000, 0.05), ref = Pcm(4000, 0.11);
  std::vector<uint8_t> out(8000), out2(8000);
  int n = -1;
  // Three calls bring 300 bytes, short of the 320 that 10 ms take at 16000 Hz, so nothing comes
  // out. The fourth reaches 400 and yields one frame, leaving 80 bytes buffered.
  for (int call = 0; call < 3; ++call) {
    EXPECT_EQ(0, fe_process(h.get(), &mic[100 * call], &ref[100 * call], 100, out.data(),
                            out2.data(), &n));
    EXPECT_EQ(0, n);
  }
  EXPECT_EQ(0, fe_process(h.get(), &mic[300], &ref[300], 100, out.data(), out2.data(), &n));
  EXPECT_EQ(320, n);
  // 80 bytes left over plus 640 new ones make 720: two frames come out and 80 bytes stay. The
  // second output may be null.
  EXPECT_EQ(0, fe_process(h.get(), &mic[400], &ref[400], 640, out.data(), nullptr, &n));
  EXPECT_EQ(640, n);
  EXPECT_EQ(kFeApiInvalidValue, fe_process(nullptr, nullptr, nullptr, 0, nullptr, nullptr, &n));
  EXPECT_EQ(kFeApiNullArgument,
            fe_process(h.get(), mic.data(), nullptr, 10, out.data(), nullptr, &n));

  // Reset mode 0 empties the FIFOs: 80 buffered bytes are gone.
  EXPECT_EQ(0, fe_process(h.get(), mic.data(), ref.data(), 80, out.data(), nullptr, &n));
  // Mode 0 empties the buffers even though it returns an error code. Without that, the next 240
  // bytes would join at least 80 waiting ones and complete a frame, so the count of 0 below is the
  // proof.
  EXPECT_EQ(kFeApiUnsupportedMode, fe_reset(h.get(), 0));
  EXPECT_EQ(0, fe_process(h.get(), mic.data(), ref.data(), 240, out.data(), nullptr, &n));
  EXPECT_EQ(0, n);
  EXPECT_EQ(kFeApiInvalidValue, fe_reset(h.get(), 2));
  EXPECT_EQ(0, fe_reset(h.get(), 1));
  EXPECT_EQ(kFeApiNullArgument, fe_reset(nullptr, 1));
  EXPECT_EQ(kFeApiInvalidValue, fe_set_param(h.get(), 0));
  EXPECT_EQ(0, fe_set_param(h.get(), 1000));
  EXPECT_EQ(kFeApiNullArgument, fe_set_param(nullptr, 1000));

  // 48 kHz frames are 960 bytes, three blocks.
  fe_config c48 = Defaults();
  c48.sampling_rate = 48000;
  HandlePtr h48(fe_init(&c48));
  ASSERT_NE(nullptr, h48);
  // 2000 bytes hold two frames of 960, and the remaining 80 wait in the buffer.
  EXPECT_EQ(0, fe_process(h48.get(), mic.data(), ref.data(), 2000, out.data(), nullptr, &n));
  EXPECT_EQ(1920, n);
}

TEST(FeApiTest, InputLongerThanTheFifoIsProcessedWhole) {
  // Ten seconds in one call against the same audio in 10-ms calls: every
  // frame comes out, and the same.
  const std::vector<uint8_t> mic = Pcm(320000 + 123, 0.05), ref = Pcm(320000 + 123, 0.11);
  fe_config c = Defaults();
  // Two handles are needed because each carries its own state from call to call; sharing one would
  // let the first run influence the second.
  HandlePtr whole(fe_init(&c)), framed(fe_init(&c));
  ASSERT_NE(nullptr, whole);
  ASSERT_NE(nullptr, framed);
  std::vector<uint8_t> out(mic.size()), out2(mic.size());
  int n = 0;
  ASSERT_EQ(0, fe_process(whole.get(), mic.data(), ref.data(), static_cast<int>(mic.size()),
                          out.data(), out2.data(), &n));
  ASSERT_EQ(320000, n);
  std::vector<uint8_t> want(out.size()), want2(out.size());
  // The loop makes 1000 full calls and leaves out the last 122 bytes, which the single long call
  // keeps buffered. Both sides therefore yield 320000 bytes.
  for (size_t at = 0; at + 320 <= mic.size(); at += 320) {
    int m = 0;
    ASSERT_EQ(0, fe_process(framed.get(), &mic[at], &ref[at], 320, &want[at], &want2[at], &m));
    ASSERT_EQ(320, m);
  }
  // Cuts off the tail that neither run reported as output, so only produced frames are compared.
  out.resize(320000);
  want.resize(320000);
  out2.resize(320000);
  want2.resize(320000);
  EXPECT_TRUE(out == want);
  EXPECT_TRUE(out2 == want2);
}

}  // namespace
}  // namespace redezur
