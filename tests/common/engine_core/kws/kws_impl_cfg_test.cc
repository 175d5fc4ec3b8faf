// The spotter's kws_param_* settings: text conversions, refused names, the
// JSON configuration file and the run record.
#include "common/engine_core/kws/kws_impl_cfg.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstring>
#include <fstream>
#include <string>

#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace voredurera {
namespace {

// A Get that fails is reported with EXPECT, and the setting's name is in the message because the
// table-driven test calls this for many names.
std::string GetText(const KwsImplCfg& cfg, const char* name) {
  char out[256];
  EXPECT_EQ(cfg.Get(name, out, sizeof(out)), 0) << name;
  return out;
}

// One Set call and what must follow from it. The text is read back through Get, so a row checks
// the stored value and its conversion to text together.
struct SetCase {
  const char* name;
  const char* value;
  int result;
  const char* read_back;  // null: not readable
  const char* log;        // null: no particular line
};

TEST(KwsImplCfgTest, SetConvertsTextAndRefusesTheTableEnds) {
  // Integers follow C prefixes, so 0x20 reads as 32 and 010 as octal 8. Text that is no number is
  // still accepted with result 0, stores 0 and leaves a log line. Booleans ignore case, empty text
  // counts as true, and an unknown word stores false. At 20 ms a frame, 180000 frames are 3600
  // seconds, the largest size accepted.
  const SetCase cases[] = {
      {"kws_param_max_cache_frames", "0x20", 0, "32", nullptr},
      {"kws_param_max_cache_frames", "010", 0, "8", nullptr},
      {"kws_param_max_cache_frames", "abc", 0, "0", "Invalid integer option"},
      // The cache is allocated whole: sizes past an hour are refused and the
      // value before them stays.
      {"kws_param_max_cache_frames", "180000", 0, "180000", nullptr},
      {"kws_param_max_cache_frames", "180001", -1, "1000",
       "kws_param_max_cache_frames 180001 refused: above 180000 frames"},
      {"kws_param_max_cache_frames", "4000000", -1, "1000", "refused"},
      {"kws_param_max_cache_frames", "2000000000", -1, "1000", "refused"},
      {"kws_param_is_process_parallel", "TRUE", 0, "true", nullptr},
      {"kws_param_is_process_parallel", "", 0, "true", nullptr},
      {"kws_param_is_callback_enable", "yes", 0, "false",
       "Invalid format for bool argument [expected true or false]: yes"},
      {"kws_param_debug_path", "/tmp/a b", 0, "/tmp/a b", nullptr},
      {"kws_param_end", "1", -1, nullptr, "unsupported set param: kws_param_end, value 1"},
      {"kws_param_count", "1", -1, nullptr, "unsupported set param: kws_param_count"},
      {"kws_param_nonsense", "1", -1, nullptr, "unsupported set param"},
      {nullptr, "1", -1, nullptr, "set input param or value illegal"},
      {"kws_param_start", nullptr, -1, nullptr, "set input param or value illegal"},
  };
  for (const SetCase& c : cases) {
    redezur::testing::LogCapture logs;
    // A new object for each row means a refused size reads back the default 1000, not the 180000
    // an earlier row stored. The log capture is renewed as well, so a matching line must come from
    // this row.
    KwsImplCfg cfg;
    // Null names and values are spelled out here because building a std::string from a null
    // pointer is undefined.
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + "=" + (c.value ? c.value : "(null)"));
    EXPECT_EQ(cfg.Set(c.name, c.value, 64), c.result);
    // Rows with a null read_back skip the read, since GetText itself expects Get to succeed.
    if (c.read_back != nullptr) {
      EXPECT_EQ(GetText(cfg, c.name), c.read_back);
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
  }
}

TEST(KwsImplCfgTest, GetRefusesShortBuffersAndUnknownNames) {
  redezur::testing::LogCapture logs;
  KwsImplCfg cfg;
  ASSERT_EQ(cfg.Set("kws_param_debug_path", "/some/debug/path", 64), 0);
  char out[8];
  // Seven characters and the terminator fill all 8 bytes, so a partial copy of the path would show
  // in the comparison below.
  memcpy(out, "unset!!", 8);
  EXPECT_EQ(cfg.Get("kws_param_debug_path", out, sizeof(out)), -1);
  EXPECT_STREQ(out, "unset!!") << "a short buffer is left as it was";
  EXPECT_TRUE(logs.Contains("return value /some/debug/path exceed max len 8"));
  // The path has 16 characters, so 17 bytes with the terminator is the smallest buffer that Get
  // accepts.
  char exact[17];
  EXPECT_EQ(cfg.Get("kws_param_debug_path", exact, sizeof(exact)), 0);
  EXPECT_STREQ(exact, "/some/debug/path");
  // The table's end marker is refused for reading just as Set refuses it for writing.
  EXPECT_EQ(cfg.Get("kws_param_end", exact, sizeof(exact)), -1);
  EXPECT_EQ(cfg.Get(nullptr, exact, sizeof(exact)), -1);
  EXPECT_EQ(cfg.Get("kws_param_start", nullptr, 4), -1);
}

// The lookup ignores case but stores the table's lower-case spelling, and it sets number and name
// together. A failed lookup must change neither.
TEST(KwsImplCfgTest, EncoderTypeByNameStoresTheTablesForm) {
  KwsImplCfg cfg;
  EXPECT_EQ(cfg.SetEncoderTypeByName("PCM"), 0);
  EXPECT_EQ(cfg.Snapshot().encoder_type, 2);
  EXPECT_EQ(cfg.Snapshot().encoder_type_str, "pcm");
  // An unknown name and a null name both give 103, unlike the -1 of Set, and the checks after them
  // show that 2 and pcm survive.
  EXPECT_EQ(cfg.SetEncoderTypeByName("mp3"), 103);
  EXPECT_EQ(cfg.SetEncoderTypeByName(nullptr), 103);
  EXPECT_EQ(cfg.Snapshot().encoder_type, 2);
  EXPECT_EQ(cfg.Snapshot().encoder_type_str, "pcm");
  // The number alone leaves the name.
  EXPECT_EQ(cfg.Set("kws_param_encoder_type", "3", 8), 0);
  // Setting the number to 3 does not update the name, so the two can differ after a plain Set.
  // Code that needs both in step has to go through SetEncoderTypeByName.
  EXPECT_EQ(cfg.Snapshot().encoder_type_str, "pcm");
}

TEST(KwsImplCfgTest, LoadReadsTheKwsSection) {
  redezur::testing::TempDir dir;
  struct LoadCase {
    const char* text;
    int32_t max_cache_frames;
    bool parallel;
    const char* log;
  };
  // Native JSON numbers and booleans work as well as text, which converts as in Set: "0x10"
  // becomes 16. A refused name does not end the load, as the first row still yields 50 and true. A
  // value that is an array leaves the default in place.
  const LoadCase cases[] = {
      {R"({"kws":{"kws_param_max_cache_frames":50,"kws_param_is_process_parallel":true,)"
       R"("kws_param_end":3,"kws_param_debug_path":null}})",
       50, true, "unsupported set param: kws_param_end"},
      {R"({"kws":{"kws_param_max_cache_frames":"0x10","kws_param_is_process_parallel":"t"}})", 16,
       true, nullptr},
      {R"({"kws":{}})", 1000, false, nullptr},
      {R"({"other":{}})", 1000, false, "no kws config in"},
      {R"({"kws":{"kws_param_max_cache_frames":[1,2]}})", 1000, false, nullptr},
      {"not json", 1000, false, "wrong json format in"},
  };
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.File("kws.json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it. The same path is truncated and rewritten for each row.
    std::ofstream(path) << c.text;
    redezur::testing::LogCapture logs;
    // Starting from defaults makes 1000 and false mean that Load left the setting alone.
    KwsImplCfg cfg;
    cfg.Load(path.c_str());
    EXPECT_EQ(cfg.Snapshot().max_cache_frames, c.max_cache_frames);
    EXPECT_EQ(cfg.Snapshot().is_process_parallel, c.parallel);
    if (c.log != nullptr) {
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
  }
  // An absent file and a null path are both tolerated, and the defaults stay usable.
  KwsImplCfg missing;
  missing.Load(dir.File("absent.json").c_str());
  missing.Load(nullptr);
  EXPECT_EQ(missing.Snapshot().max_cache_frames, 1000);
}

TEST(KwsImplCfgTest, RunRecordKeepsTypedMembers) {
  KwsImplCfg cfg;
  cfg.PutRunRecord("keyword", std::string("hello"));
  cfg.PutRunRecord("confidence", 0.75);
  // This value is above 2147483647, so storing it as a signed 32-bit number would spoil the round
  // trip.
  cfg.PutRunRecord("spot_frame", static_cast<uint64_t>(4000000000u));
  Json::Value record;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
  const std::string text = cfg.RunRecord();
  ASSERT_TRUE(reader->parse(text.data(), text.data() + text.size(), &record, &errors)) << text;
  EXPECT_EQ(record["keyword"].asString(), "hello");
  EXPECT_DOUBLE_EQ(record["confidence"].asDouble(), 0.75);
  EXPECT_EQ(record["spot_frame"].asUInt64(), 4000000000u);
  // A record that is not JSON stays as it is.
  redezur::testing::LogCapture logs;
  // The record is held as text in this setting, so Set replaces whatever PutRunRecord had built
  // up.
  ASSERT_EQ(cfg.Set("kws_param_bp_info", "[broken", 16), 0);
  // Adding a member means parsing the current text first. When that fails, the new member is
  // dropped and the failure is logged.
  cfg.PutRunRecord("keyword", std::string("x"));
  EXPECT_EQ(cfg.RunRecord(), "[broken");
  EXPECT_TRUE(logs.Contains("failed parsing current bp info, [broken"));
  // Resetting puts back an empty JSON object, whatever the text was before.
  cfg.ResetRunRecord();
  EXPECT_EQ(cfg.RunRecord(), "{}");
}

}  // namespace
}  // namespace voredurera
