// Compact writing: the texts the host and the service read, checked against
// an independent writer, and written into the caller's string.
#include <gtest/gtest.h>

#include <string>

#include "runtime/json/json_helpers.h"
#include "testing/base/python_json.h"

namespace redezur {
namespace config_json {
namespace {

TEST(WriteCompactTest, WritesSortedCompactTextIntoTheCallersString) {
  const std::string documents[] = {
      R"({"z":1,"a":{"y":[1,2,{"b":null}],"x":"h\u00e9llo \"q\" \\ \n"},"m":true,"n":-5})",
      R"({"header":{"event":"result-generated","task_id":"t"},"payload":{"output":{}}})",
      R"([])",
      R"({"emoji":"\ud83d\ude00","ctl":"\u0001","big":18446744073709551615})",
  };
  // Reserved once, reused for every text: it keeps its buffer.
  std::string out = "left over from before";
  out.reserve(4096);
  const char* const buffer = out.data();
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    Json::Value root;
    ASSERT_EQ(kJsonParsed, ParseText(text, &root));
    std::string reference;
    ASSERT_TRUE(testing::PythonCompactJson(text, "", &reference));
    WriteCompactTo(root, &out);
    EXPECT_EQ(reference, out);
    EXPECT_EQ(out, WriteCompact(root));
    EXPECT_EQ(buffer, out.data());
  }
}

}  // namespace
}  // namespace config_json
}  // namespace redezur
