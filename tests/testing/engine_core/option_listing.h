#ifndef REDEZUR_TESTS_TESTING_ENGINE_CORE_OPTION_LISTING_H
#define REDEZUR_TESTS_TESTING_ENGINE_CORE_OPTION_LISTING_H

// What a speech-engine option struct registers, in the order it registers
// it: one line a registration, "type<TAB>name<TAB>default<TAB>help", the
// default as the target holds it when it is registered (floats to the last
// bit). A renamed option, a changed default or help text, or a registration
// moved shows as a changed line against the listing kept under
// tests/data/common/engine_core/; REDEZUR_WRITE_OPTION_LISTINGS=1 rewrites
// those listings from the code.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/engine_core/base/parse_options.h"

namespace deradudo {
namespace testing {

// A working registry that also keeps every registration it is given.
class OptionListing : public ParseOptions {
 public:
  OptionListing() : ParseOptions("option listing") {}

  void RegisterBool(const std::string& name, bool* target, const std::string& doc) override {
    ParseOptions::RegisterBool(name, target, doc);
    Add("bool", name, *target ? "true" : "false", doc);
  }
  void RegisterInt32(const std::string& name, int32_t* target, const std::string& doc) override {
    ParseOptions::RegisterInt32(name, target, doc);
    Add("int32", name, std::to_string(*target), doc);
  }
  void RegisterUint32(const std::string& name, uint32_t* target, const std::string& doc) override {
    ParseOptions::RegisterUint32(name, target, doc);
    Add("uint32", name, std::to_string(*target), doc);
  }
  void RegisterFloat(const std::string& name, float* target, const std::string& doc) override {
    ParseOptions::RegisterFloat(name, target, doc);
    Add("float", name, Shortest(*target), doc);
  }
  void RegisterDouble(const std::string& name, double* target, const std::string& doc) override {
    ParseOptions::RegisterDouble(name, target, doc);
    Add("double", name, Shortest(*target), doc);
  }
  void RegisterString(const std::string& name, std::string* target,
                      const std::string& doc) override {
    ParseOptions::RegisterString(name, target, doc);
    Add("string", name, "\"" + Escaped(*target) + "\"", doc);
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  // The shortest text that reads back as the same value.
  template <class T>
  static std::string Shortest(T value) {
    char text[64];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    return std::string(text, end);
  }
  // Keeps one registration on one line.
  static std::string Escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\t') {
        out += "\\t";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out += c;
      }
    }
    return out;
  }
  void Add(const char* type, const std::string& name, const std::string& value,
           const std::string& doc) {
    lines_.push_back(std::string(type) + '\t' + Escaped(name) + '\t' + value + '\t' + Escaped(doc));
  }

  std::vector<std::string> lines_;
};

inline std::string OptionListingPath(const std::string& name) {
  return std::string(REDEZUR_SOURCE_DIR) + "/tests/data/common/engine_core/" + name;
}

// lines against the listing in tests/data/common/engine_core/<name>; '#'
// lines there are comments. A difference is named by its line.
inline void ExpectOptionListing(const std::vector<std::string>& lines, const std::string& name) {
  const std::string path = OptionListingPath(name);
  const char* write = std::getenv("REDEZUR_WRITE_OPTION_LISTINGS");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream out(path);
    out << "# type, name, default, help of each registration in order (tab-separated)\n";
    for (const std::string& line : lines) out << line << '\n';
    ASSERT_TRUE(out.good()) << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in.is_open()) << path;
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') kept.push_back(line);
  }
  ASSERT_FALSE(kept.empty()) << path;
  for (size_t i = 0; i < std::max(kept.size(), lines.size()); ++i) {
    const std::string want = i < kept.size() ? kept[i] : "(none)";
    const std::string got = i < lines.size() ? lines[i] : "(none)";
    EXPECT_EQ(want, got) << name << ": registration " << i + 1;
  }
}

// One struct's registration, with the listing it must give.
struct ListedOptions {
  const char* listing;
  std::function<void(OptionListing*)> do_register;
};

inline void ExpectOptionListings(std::initializer_list<ListedOptions> cases) {
  for (const ListedOptions& c : cases) {
    SCOPED_TRACE(c.listing);
    OptionListing listing;
    c.do_register(&listing);
    ExpectOptionListing(listing.lines(), c.listing);
  }
}

}  // namespace testing
}  // namespace deradudo

#endif  // REDEZUR_TESTS_TESTING_ENGINE_CORE_OPTION_LISTING_H
