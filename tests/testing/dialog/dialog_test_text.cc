/*
 * Helpers for dialog tests: parsing and writing JSON, checking and splitting text, hashing bytes
 * and polling for a condition.
 */
#include "testing/dialog/dialog_test_text.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <thread>

namespace redezur {
namespace testing {

namespace {

bool ParseInto(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
}

}  // namespace

Json::Value ParseJson(const std::string& text) {
  Json::Value root;
  // Returns a fresh null value, since a failed parse may have left part of the text in root.
  if (!ParseInto(text, &root)) return Json::Value();
  return root;
}

Json::Value ParseJsonOrFail(const std::string& text) {
  Json::Value root;
  // ADD_FAILURE is not fatal: the test is marked failed but goes on with whatever root holds.
  if (!ParseInto(text, &root)) ADD_FAILURE() << "not JSON: " << text;
  return root;
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // An empty indentation makes the writer put everything on one line.
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

bool IsHex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa".
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  // A final line feed adds no empty entry, while blank lines inside are kept: "a\n\nb\n" gives
  // "a", "" and "b".
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

std::string Sha256Hex(const void* data, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa7 gives 10 and 7, written "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so it is checked at least once even with a timeout
  // of 0, and again after each sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testing
}  // namespace redezur
