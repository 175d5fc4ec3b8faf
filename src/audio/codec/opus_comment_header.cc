/*
 * Builds the comment packet in one byte string. Init lays down the 8-byte tag, the vendor length
 * and text, and a zero comment count; Add appends a length-prefixed comment and raises that count.
 * Init must come first, since Add finds the count through the stored vendor length.
 */
#include "audio/codec/opus_comment_header.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "runtime/log/log_macros.h"

namespace redezur {

namespace {

void AppendLe32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

uint32_t ReadLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

}  // namespace

bool OpusCommentHeader::Init(const char* vendor) {
  const std::string v = vendor ? vendor : "";
  try {
    bytes_.clear();
    bytes_.reserve(8 + 4 + v.size() + 4);
    bytes_.append("OpusTags", 8);
    AppendLe32(&bytes_, static_cast<uint32_t>(v.size()));
    bytes_.append(v);
    AppendLe32(&bytes_, 0);
  } catch (const std::bad_alloc&) {
    bytes_.clear();
    RZ_LOGE("OpusCommentHeader", "malloc failed in CommentInit()");
    return false;
  }
  return true;
}

bool OpusCommentHeader::Add(const std::string& comment) {
  // Refuses a header never started or since cleared: even an empty vendor gives 8 + 4 + 4 = 16
  // bytes.
  if (bytes_.size() < 16) return false;
  const uint32_t vendor_len = ReadLe32(bytes_, 8);
  // With vendor "abc" the count sits at 12 + 3 = 15, and a fresh header is 19 bytes long.
  const size_t count_at = 12 + vendor_len;
  if (count_at + 4 > bytes_.size()) return false;
  try {
    AppendLe32(&bytes_, static_cast<uint32_t>(comment.size()));
    bytes_.append(comment);
  } catch (const std::bad_alloc&) {
    RZ_LOGE("OpusCommentHeader", "realloc failed in CommentAdd()");
    return false;
  }
  // Raised only after the comment is in place, so a failed append leaves the count unchanged.
  const uint32_t count = ReadLe32(bytes_, count_at) + 1;
  for (int i = 0; i < 4; ++i) bytes_[count_at + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  return true;
}

}  // namespace redezur
