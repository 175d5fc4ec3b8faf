#ifndef REDEZUR_AUDIO_CODEC_OPUS_COMMENT_HEADER_H
#define REDEZUR_AUDIO_CODEC_OPUS_COMMENT_HEADER_H

#include <string>

namespace redezur {

// The "OpusTags" comment header: vendor text and a list of user comments.
class OpusCommentHeader {
 public:
  // Starts a header with the vendor text and no comments. False (and a line
  // on stderr) when memory runs out.
  bool Init(const char* vendor);
  // Appends one "TAG=value" comment. False when memory runs out.
  bool Add(const std::string& comment);
  void Clear() { bytes_.clear(); }

  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  int size() const { return static_cast<int>(bytes_.size()); }

 private:
  std::string bytes_;
};

}  // namespace redezur

#endif  // REDEZUR_AUDIO_CODEC_OPUS_COMMENT_HEADER_H
