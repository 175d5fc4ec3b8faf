/*
 * Checks how a phone table becomes numbered symbols, from text in memory, from a path that does
 * not exist, and at the upper limit of the ids. A parameterised test loads each small table into a
 * fresh PhoneSet and compares symbols, ids and log. The log capture has to exist before the load,
 * because Load returns 0 even for tables that log errors.
 */
#include "common/engine_core/lex/phone_set.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

// An empty errors list is a check too: the load must then log nothing at all.
struct PhoneCase {
  const char* name;
  std::string file;
  std::vector<std::string> symbols;  // ids 1.. in order
  std::vector<std::string> errors;   // logged error texts
};

class PhoneSetTest : public ::testing::TestWithParam<PhoneCase> {};

TEST_P(PhoneSetTest, NumbersSymbolsByLineOrder) {
  const PhoneCase& c = GetParam();
  redezur::testing::LogCapture log;
  PhoneSet phones;
  std::istringstream is(c.file);
  EXPECT_EQ(0, phones.Load(is));
  // Id 0 is <eps>, so three symbols count as 4 and an empty table still counts as 1.
  ASSERT_EQ(static_cast<int32_t>(c.symbols.size()) + 1, phones.NumSymbols());
  EXPECT_EQ("<eps>", phones.GetSymbol(0));
  for (size_t i = 0; i < c.symbols.size(); ++i) {
    EXPECT_EQ(c.symbols[i], phones.GetSymbol(static_cast<int32_t>(i) + 1));
    EXPECT_EQ(i + 1, phones.Record(static_cast<int32_t>(i) + 1).id);
  }
  for (const std::string& e : c.errors) EXPECT_TRUE(log.Contains(e)) << e << "\n" << log.Text();
  if (c.errors.empty()) {
    EXPECT_TRUE(log.Pieces().empty()) << log.Text();
  }
}

// Only the position counts, so "sil 7" gets id 1. A wholly empty line is skipped, but one of
// blanks becomes an empty symbol and logs an error. The case names become part of the test names,
// so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, PhoneSetTest,
    ::testing::Values(
        PhoneCase{"plain", "sil\na\nb\n", {"sil", "a", "b"}, {}},
        PhoneCase{"eps_line", "<eps> 0\nsil\na\nb\n", {"sil", "a", "b"}, {}},
        PhoneCase{"own_numbers_ignored", "sil 7\na 3\n", {"sil", "a"}, {}},
        PhoneCase{"comments", "# c\n\nsil\n #\n", {"sil", "#"}, {}},
        PhoneCase{"parentheses", "sil\n(sp)\n", {"sil", "sp"}, {}},
        PhoneCase{"blank_line", "sil\n   \n", {"sil", ""}, {"error reading from stream"}},
        PhoneCase{"empty",
                  "",
                  {},
                  {"no phonetic symbols found in the phonetic symbol file",
                   "phonetic symbol sil must be defined in the phonetic symbol file"}},
        PhoneCase{"duplicate", "sil\na\na\n", {"sil", "a", "a"}, {"s.th.wrong in loading code"}}),
    [](const ::testing::TestParamInfo<PhoneCase>& info) { return std::string(info.param.name); });

// Both "a" lines keep an id, 3 and 4, and the lookup gives the lower one. "(sp)" is stored without
// its parentheses, which survive only as plain being false.
TEST(PhoneSetLookupTest, FindIdGivesFirstPositionAndPlainFlag) {
  PhoneSet phones;
  std::istringstream is("sil\n(sp)\na\na\n");
  phones.Load(is);
  int32_t id = -1;
  ASSERT_TRUE(phones.FindId("a", &id));
  EXPECT_EQ(3, id);
  ASSERT_TRUE(phones.FindId("sp", &id));
  EXPECT_EQ(2, id);
  EXPECT_FALSE(phones.Record(2).plain);
  EXPECT_TRUE(phones.Record(3).plain);
  EXPECT_FALSE(phones.FindId("(sp)", &id));
  EXPECT_FALSE(phones.FindId("zz", &id));
}

TEST(PhoneSetLookupTest, UnopenableFileIsReported) {
  redezur::testing::TempDir dir;
  redezur::testing::LogCapture log;
  PhoneSet phones;
  EXPECT_EQ(4, phones.LoadFromFile(dir.File("missing.txt")));
  EXPECT_EQ(0, phones.NumSymbols());
  EXPECT_TRUE(log.Contains("cannot open the phone table")) << log.Text();
}

// With "sil" this makes 32801 symbols, more than a signed 16-bit id can number. <eps> accounts for
// the one above kMaxId in the count.
TEST(PhoneSetLookupTest, IdsStopAtTheSigned16BitRange) {
  std::string file = "sil\n";
  for (int i = 0; i < 32800; ++i) file += "p" + std::to_string(i) + "\n";
  redezur::testing::LogCapture log;
  PhoneSet phones;
  std::istringstream is(file);
  phones.Load(is);
  EXPECT_EQ(PhoneSet::kMaxId + 1, phones.NumSymbols());
  EXPECT_EQ(PhoneSet::kMaxId, phones.Record(PhoneSet::kMaxId).id);
  EXPECT_TRUE(log.Contains("phonetic symbols; the rest are left out"));
}

}  // namespace
}  // namespace deradudo
