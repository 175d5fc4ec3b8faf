// Every named result code of the headers whose codes reach the host is in
// docs/codes.md, on a line that also gives its number.

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "docs/doc_text.h"

namespace redezur {
namespace {

// A header of codes, and the enumeration in it that holds them (empty:
// its `constexpr int` constants).
struct CodeHeader {
  // Path from the source tree's root, as SourceLines expects it. The test also uses it to label
  // failures.
  const char* path;
  const char* enumeration;
};

// A row selects one enumeration, so a header with two of them, such as conv_types.h, appears twice
// with the same path.
const CodeHeader kHeaders[] = {
    {"include/redezur/conv_types.h", "ConvErrorCode"},
    {"include/redezur/conv_types.h", "ConvFailureStatus"},
    {"src/engine/protocol/protocol_codes.h", ""},
    {"src/engine/audio/audio_engine_codes.h", "AudioEngineCode"},
    {"src/engine/audio/vad_impl_codes.h", "VadImplCode"},
    {"src/dialog/session/dialog_codes.h", ""},
    {"src/transport/net/transport_codes.h", ""},
    {"src/audio/codec/audio_codec_type.h", "AudioCodecCode"},
    {"src/audio/codec/ogg_opus_stream_writer.h", "OggOpusCode"},
};

struct NamedCode {
  std::string name;
  long value;
};

// Cuts each line at its first "//", so that a code name, comma or brace inside a line comment
// can't be taken for part of an enumeration. The newline put back keeps the tokens of neighbouring
// lines apart.
std::string WithoutComments(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line.substr(0, line.find("//")) + "\n";
  return text;
}

// The enumerators of `enumeration`, values counted on where one has none.
// A value that is no number fails the test: the reference could not be
// checked against it.
std::vector<NamedCode> EnumCodes(const std::string& text, const std::string& enumeration) {
  std::vector<NamedCode> codes;
  std::smatch found;
  // The part before the brace lets an underlying type such as ": int" pass. The body ends at the
  // first closing brace. If the name isn't found the result is empty, which the caller treats as a
  // failure.
  const std::regex head("enum\\s+" + enumeration + "\\b[^{]*\\{([^}]*)\\}");
  if (!std::regex_search(text, found, head)) return codes;
  const std::string body = found[1];
  // Group 1 is the name and group 3 the raw value up to the next comma. The last enumerator's
  // value can therefore carry the line break before the closing brace, which is why whitespace is
  // removed before parsing.
  const std::regex entry("(k\\w+)\\s*(=\\s*([^,]+))?");
  // Follows the language's own counting: after "kA = 140", a bare "kB" gets 141, and a first
  // enumerator without a value gets 0.
  long next = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry);
       it != std::sregex_iterator(); ++it) {
    long value = next;
    if ((*it)[3].matched) {
      const std::string given = std::regex_replace((*it)[3].str(), std::regex("\\s+"), "");
      char* end = nullptr;
      value = std::strtol(given.c_str(), &end, 10);
      // Both conditions are needed: the first catches text with no digits, such as another
      // enumerator's name, the second catches leftovers, as in "1 << 2" or "0x10", where base 10
      // stops at the x.
      EXPECT_TRUE(end != given.c_str() && *end == '\0')
          << (*it)[1] << " = " << given << ": not a number";
    }
    codes.push_back({(*it)[1], value});
    next = value + 1;
  }
  return codes;
}

std::vector<NamedCode> ConstantCodes(const std::string& text) {
  std::vector<NamedCode> codes;
  const std::regex constant("constexpr\\s+int\\s+(k\\w+)\\s*=\\s*(-?\\d+)\\s*;");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), constant);
       it != std::sregex_iterator(); ++it) {
    codes.push_back({(*it)[1], std::strtol((*it)[2].str().c_str(), nullptr, 10)});
  }
  return codes;
}

TEST(CodesDocTest, EveryNamedCodeIsDocumentedWithItsNumber) {
  const std::vector<std::string> doc = testing::SourceLines("docs/codes.md");
  ASSERT_FALSE(doc.empty()) << "docs/codes.md is missing";
  // Both kinds of mistake are gathered over all headers, so one run reports the whole list instead
  // of stopping at the first.
  std::string missing;
  std::string misnumbered;
  for (const CodeHeader& header : kHeaders) {
    SCOPED_TRACE(header.path);
    const std::vector<std::string> lines = testing::SourceLines(header.path);
    ASSERT_FALSE(lines.empty()) << "the header moved: update the list above";
    const std::string text = WithoutComments(lines);
    const std::vector<NamedCode> codes =
        header.enumeration[0] != '\0' ? EnumCodes(text, header.enumeration) : ConstantCodes(text);
    ASSERT_FALSE(codes.empty()) << "no codes found in " << header.path << " " << header.enumeration;
    for (const NamedCode& code : codes) {
      const std::vector<std::string> rows = testing::LinesNaming(doc, code.name);
      if (rows.empty()) {
        missing += " " + code.name;
        continue;
      }
      // The neighbours of the number must not be digits, nor a minus in front. For 144, neither
      // "1440" nor "-144" counts, while "| 144 |" does.
      const std::regex number("(^|[^0-9-])" + std::to_string(code.value) + "([^0-9]|$)");
      bool numbered = false;
      // A name may occur on several lines of the page; one of them giving the number is enough.
      for (const std::string& row : rows) numbered = numbered || std::regex_search(row, number);
      if (!numbered) misnumbered += " " + code.name + "=" + std::to_string(code.value);
    }
  }
  EXPECT_EQ(missing, "") << "named codes that docs/codes.md does not name (in backquotes)";
  EXPECT_EQ(misnumbered, "") << "named codes whose line in docs/codes.md lacks their number";
}

}  // namespace
}  // namespace redezur
