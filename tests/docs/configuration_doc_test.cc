// Every key the configuration parser knows is in docs/configuration.md.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "conversation/model/conv_config.h"
#include "docs/doc_text.h"
#include "testing/base/log_capture.h"

namespace redezur {
namespace {

TEST(ConfigurationDocTest, EveryKeyOfTheParserIsDocumented) {
  const std::vector<std::string> keys = ConvConfig::KeyPaths();
  // The walk reaches both tables and their members.
  for (const char* anchor : {"mode", "key_words_spotting_attributes.word_list", "url",
                             "downstream.audio_format", "client_info.device.uuid"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), anchor), keys.end()) << anchor;
  }
  const std::vector<std::string> doc = testing::SourceLines("docs/configuration.md");
  ASSERT_FALSE(doc.empty()) << "docs/configuration.md is missing";
  std::string missing;
  for (const std::string& key : keys) {
    if (testing::LinesNaming(doc, key).empty()) missing += " " + key;
  }
  EXPECT_EQ(missing, "") << "keys the parser reads that docs/configuration.md does not name "
                            "(in backquotes, with their full path)";
}

// The ```json blocks of the page, in order.
std::vector<std::string> JsonBlocks(const std::vector<std::string>& lines) {
  std::vector<std::string> blocks;
  bool inside = false;
  for (const std::string& line : lines) {
    if (!inside && line == "```json") {
      inside = true;
      blocks.emplace_back();
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      blocks.back() += line + "\n";
    }
  }
  return blocks;
}

// A host copies these: each one must read without a mistake or an unknown key.
TEST(ConfigurationDocTest, EveryExampleConfigurationReadsCleanly) {
  const std::vector<std::string> blocks = JsonBlocks(testing::SourceLines("docs/configuration.md"));
  ASSERT_GE(blocks.size(), 5u) << "the page's example configurations are gone";
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE("example " + std::to_string(i + 1) + ":\n" + blocks[i]);
    testing::LogCapture capture;
    ConvConfig config(&capture);
    EXPECT_EQ(config.UpdateConvConfig(nullptr, blocks[i].c_str(), false), 0) << capture.Text();
    EXPECT_FALSE(capture.Contains("unknown key")) << capture.Text();
  }
}

}  // namespace
}  // namespace redezur
