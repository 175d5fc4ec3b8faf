/*
 * Walks the text by the lengths its lead bytes give and cuts before the character that would
 * overflow the piece.
 */
#include "runtime/log/utf8_split.h"

namespace redezur {
namespace {

size_t Utf8CharLength(unsigned char first) {
  if ((first & 0x80) == 0x00) return 1;
  if ((first & 0xE0) == 0xC0) return 2;
  if ((first & 0xF0) == 0xE0) return 3;
  if ((first & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

int SplitUtf8Text(const std::string& text, size_t max_bytes, std::vector<std::string>* pieces) {
  if (pieces == nullptr) return 0;
  const size_t before = pieces->size();
  // Text that fits is copied whole with no check of its encoding; an empty one gives one empty
  // piece.
  if (text.size() <= max_bytes) {
    pieces->push_back(text);
    return 1;
  }
  size_t piece_start = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = Utf8CharLength(static_cast<unsigned char>(text[pos]));
    // A truncated final character is as malformed as a bad lead byte.
    if (len == 0 || pos + len > text.size()) break;
    // With max_bytes 4, characters of 1, 2 and 3 bytes give a piece of 3 bytes, then one of 3.
    if (pos + len - piece_start > max_bytes) {
      pieces->emplace_back(text, piece_start, pos - piece_start);
      piece_start = pos;
    }
    pos += len;
  }
  if (pos > piece_start) pieces->emplace_back(text, piece_start, pos - piece_start);
  return static_cast<int>(pieces->size() - before);
}

}  // namespace redezur
