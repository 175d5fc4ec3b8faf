/*
 * Tests reading a list of confidence models, one per line as name, type word and network path,
 * into a set that is searched by name or by type. A fake loader replaces network files, so the
 * paths requested can be checked. The cases cover malformed lines, name order, replacement on a
 * second read, failures to open, and how a directory is joined to a name.
 */
#include "common/engine_core/kwsr/decoder/confidence_model_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

class FixedNetwork : public ConfidenceNetwork {
 public:
  size_t InputDim() const override { return 10; }
  float ClassOneLogProb(const float*) override { return 0.0f; }
};

// Stands in for the network file loader until the network formats are in
// the tree: knows the base paths in `known`, records every request.
struct FakeLoader {
  std::set<std::string> known;
  std::vector<std::string> asked;
  ConfidenceNetworkLoader Fn() {
    // The returned function points back at this object, so the loader must outlive its use. An
    // unknown path yields a null pointer, which the set has to treat as a failed load.
    return [this](const std::string& base, const std::string&, FilePacker*) {
      asked.push_back(base);
      return known.count(base) ? std::unique_ptr<ConfidenceNetwork>(new FixedNetwork())
                               : std::unique_ptr<ConfidenceNetwork>();
    };
  }
};

TEST(ConfidenceModelSetTest, ListLines) {
  struct Case {
    const char* name;
    const char* list;
    int result;
    std::vector<std::string> models;
    const char* log;
  };
  const Case cases[] = {
      {"BlankLinesOnly", "\n  \n\t\n", 0, {}, nullptr},
      {"TwoKinds", "wd WD-CC nets/wd\n  wi\tWI-CC   nets/wi  \n", 0, {"wd", "wi"}, nullptr},
      {"NameOnlyOnLineOne",
       "lonely\nwd WD-CC nets/wd\n",
       2,
       {},
       "Invalid 1'th line in script file:\"lonely\""},
      {"LineNumbersCountEmptyLines", "\n\nwd WD-CC nets/wd\nbad\n", 2, {}, "Invalid 4'th line"},
      {"UnknownTypeWord", "wd wd-cc nets/wd\n", 2, {}, nullptr},
      {"ThreePieces", "wd WD-CC nets/wd extra\n", 2, {}, nullptr},
      {"NetworkThatDoesNotLoad", "wd WD-CC nets/missing\n", 2, {}, nullptr},
      {"LaterNameReplaces", "wd WD-CC nets/wd\nwd WI-CC nets/wi\n", 0, {"wd"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLoader loader;
    // The loader sees joined paths, so "nets/wd" from the list is asked for as "res/nets/wd".
    loader.known = {"res/nets/wd", "res/nets/wi"};
    ConfidenceClassifierModelSet set;
    std::istringstream list(c.list);
    redezur::testing::LogCapture log;
    EXPECT_EQ(c.result, set.ReadFromScpStream(list, "res", "", nullptr, loader.Fn()));
    std::vector<std::string> names;
    for (const auto& m : set.models()) names.push_back(m.first);
    EXPECT_EQ(c.models, names);
    if (c.log != nullptr) {
      EXPECT_TRUE(log.Contains(c.log)) << log.Text();
    }
  }
}

TEST(ConfidenceModelSetTest, WordIndependentModelAndLookup) {
  FakeLoader loader;
  loader.known = {"nets/a", "nets/b", "./nets/c"};  // no directory: the name as it is
  ConfidenceClassifierModelSet set;
  std::istringstream list("zz WI-CC nets/a\nmm WD-CC nets/b\naa WI-CC ./nets/c\n");
  ASSERT_EQ(0, set.ReadFromScpStream(list, "", "16bit", nullptr, loader.Fn()));
  ASSERT_NE(nullptr, set.FindWordIndependentModel());
  // "zz" comes first in the list, but "aa" sorts before it. "mm" does not compete, being
  // word-dependent.
  EXPECT_EQ("aa", set.FindWordIndependentModel()->name());  // name order
  ASSERT_NE(nullptr, set.Find("mm"));
  EXPECT_EQ(kConfidenceWordDependent, set.Find("mm")->type());
  EXPECT_EQ(nullptr, set.Find("nn"));

  // A second read replaces the set instead of adding to it, so neither "aa" nor "zz" can be found
  // afterwards.
  std::istringstream only_wd("mm WD-CC nets/b\n");
  ASSERT_EQ(0, set.ReadFromScpStream(only_wd, "", "", nullptr, loader.Fn()));
  EXPECT_EQ(nullptr, set.FindWordIndependentModel());
}

TEST(ConfidenceModelSetTest, FilesAndPaths) {
  redezur::testing::LogCapture log;
  FakeLoader loader;
  ConfidenceClassifierModelSet set;
  // The codes tell failures apart: 4 for a list that cannot be opened, 8 for a stream already in a
  // failed state or a pack that cannot be opened, and 2 in the cases above for bad lines or
  // networks.
  EXPECT_EQ(4, set.ReadFromScp("/nonexistent/cc.scp", "", "", "", loader.Fn()));
  EXPECT_TRUE(log.Contains("open cc model set scp file /nonexistent/cc.scpfailed"));
  std::istringstream broken;
  broken.setstate(std::ios::failbit);
  EXPECT_EQ(8, set.ReadFromScpStream(broken, "", "", nullptr, loader.Fn()));
  EXPECT_EQ(8, set.ReadFromScp("cc.scp", "", "", "/nonexistent/pack.bin", loader.Fn()));

  redezur::testing::TempDir dir;
  redezur::testing::WriteFile(dir.File("cc.scp"), "wi WI-CC nets/wi\n");
  loader.known = {dir.path() + "/nets/wi"};
  EXPECT_EQ(0, set.ReadFromScp(dir.File("cc.scp"), dir.path() + "/", "", "", loader.Fn()));
  // One request in all: the failed reads above stopped before reaching the loader. The directory's
  // trailing slash is not doubled.
  EXPECT_EQ(std::vector<std::string>{dir.path() + "/nets/wi"}, loader.asked);

  struct Join {
    const char* dir;
    const char* name;
    const char* joined;
  };
  // A leading "./" is dropped only when there is a directory to join, and a slash is added only
  // when the directory lacks one.
  for (const Join& j : {Join{"", "./a", "./a"}, Join{"lp_kws", "./a/b", "lp_kws/a/b"},
                        Join{"lp_kws/", "a", "lp_kws/a"}, Join{"/", "a", "/a"}}) {
    EXPECT_EQ(j.joined, JoinResourcePath(j.dir, j.name));
  }
}

}  // namespace
}  // namespace deradudo
