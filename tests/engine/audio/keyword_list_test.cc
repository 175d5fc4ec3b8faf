// The keyword list of the local spotter: the host's list outlives the
// configured one, a refused list leaves the previous one in force.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "engine/audio/audio_engine.h"
#include "engine/audio/kws.h"
#include "engine/conversation/conv_engine.h"
#include "redezur/conversation.h"
#include "testing/base/log_capture.h"
#include "testing/engine/engine_doubles.h"

namespace redezur {
namespace testing {
namespace {

// A spotter that keeps the list it accepted and refuses lists naming "bad".
class ListSpotter : public voredurera::Kws {
 public:
  // The factory lambda captures nothing, so this static pointer is how the test reaches the
  // spotter the engine was given. It only observes: nothing in this file deletes the object
  // through it.
  static ListSpotter* last;
  int Release() override { return 0; }
  void SetListener(voredurera::KwsListener*) override {}
  int SetParam(const char*, const char*, int) override { return 0; }
  int Start(const char*) override {
    running = true;
    return 0;
  }
  int Stop() override {
    running = false;
    return 0;
  }
  int FinishDetection() override { return 0; }
  // Audio is taken only between Start and Stop; outside a run the answer is 106, the same code a
  // refused list gets.
  int UpdateData(const uint8_t*, int32_t) override { return running ? 0 : 106; }
  bool NeedRestart() override { return !running; }
  int SetKeywords(const char* json) override {
    // The check comes before the assignment, so a refusal leaves the earlier list in place, which
    // the test later reads back from this double.
    if (json == nullptr || std::string(json).find("bad") != std::string::npos) return 106;
    keywords = json;
    return 0;
  }
  const char* GetKeywords() override { return keywords.c_str(); }
  int LoadGrammar(const char*, int) override { return 0; }
  int UnloadGrammar(int) override { return 0; }

  std::string keywords;
  bool running = false;
};
ListSpotter* ListSpotter::last = nullptr;

class KeywordListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallDoubles();
    GetControl().Reset();
    voredurera::Kws::SetFactory(
        [](const char*, const char*, const char*, const char*, int) -> voredurera::Kws* {
          ListSpotter::last = new ListSpotter();
          return ListSpotter::last;
        });
  }
  void TearDown() override {
    // The factory is process-wide, so it is put back here; otherwise tests that run later in the
    // same binary would be handed this double.
    voredurera::Kws::SetFactory(nullptr);
    // Cleared so that the ASSERT_NE on it in a later test cannot pass on a pointer left from an
    // earlier one.
    ListSpotter::last = nullptr;
    GetControl().Reset();
  }
  LogCapture logs_;
};

TEST_F(KeywordListTest, HostListStaysInForceAndARefusedListChangesNothing) {
  Conversation* conversation =
      Conversation::CreateConversation(&testing::DiscardEvent, nullptr, nullptr);
  const std::string config =
      TestConfig(R"("mode":"mix_kws_duplex","enable_kws_module":true,)"
                 R"("key_words_spotting_attributes":{"word_list":[{"name":"configured"}]})");
  ASSERT_EQ(conversation->Connect(config.c_str()), 0);
  ConvEngine* engine = GetControl().engine;
  ASSERT_NE(engine, nullptr);
  ASSERT_NE(ListSpotter::last, nullptr);
  ListSpotter& spotter = *ListSpotter::last;
  EXPECT_TRUE(spotter.running);
  // Connect alone has already handed over the configured list and started the spotter, so there is
  // a list for the host's to replace.
  EXPECT_NE(spotter.keywords.find("configured"), std::string::npos);

  const std::string host = R"({"word_list":[{"name":"hello there","activation":true}]})";
  EXPECT_EQ(engine->audio_engine->SetKeywordsList(host), 0);
  // The whole text is compared: the spotter gets the host's JSON as written, with the space in
  // "hello there", while GetParameter below answers with "hellothere".
  EXPECT_EQ(spotter.keywords, host);
  EXPECT_TRUE(spotter.running);
  // The next start must not bring the configured list back.
  EXPECT_EQ(engine->audio_engine->RestartKws(true), 0);
  EXPECT_EQ(spotter.keywords, host);

  // The spotter answers 106 to a name with "bad" in it, but the caller sees the engine's own code,
  // 171.
  EXPECT_EQ(engine->audio_engine->SetKeywordsList(R"({"word_list":[{"name":"bad"}]})"), 171);
  EXPECT_EQ(spotter.keywords, host) << "the refused list changes nothing";
  EXPECT_TRUE(spotter.running) << "and the spotter runs on with the previous list";

  // The answer of GetParameter: four members per word, no white space.
  EXPECT_STREQ(conversation->GetParameter("keywords_list"),
               R"({"word_list":[{"activation":true,"name":"hellothere","threshold1":null,)"
               R"("type":null}]})");
  delete conversation;
}

}  // namespace
}  // namespace testing
}  // namespace redezur
