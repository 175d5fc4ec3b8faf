#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_KALDI_MESSAGE_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_KALDI_MESSAGE_H

#include <sstream>
#include <string>

namespace deradudo {

// An error or warning of the Kaldi-style readers. The text starts with a
// header naming the function, the source's last directory and file name and
// the line: "ERROR (Fn():dir/file.cc:12) ". EndError writes the text to
// standard error and throws it as std::runtime_error; EndWarning only
// writes it.
class KaldiMessage {
 public:
  static KaldiMessage BeginError(const char* function, const char* file, int line);
  static KaldiMessage BeginWarning(const char* function, const char* file, int line);

  KaldiMessage(const KaldiMessage&) = delete;
  KaldiMessage& operator=(const KaldiMessage&) = delete;

  template <class T>
  KaldiMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

  std::string Text() const { return stream_.str(); }

  [[noreturn]] void EndError();
  void EndWarning();

 private:
  KaldiMessage(const char* severity, const char* function, const char* file, int line);

  std::ostringstream stream_;
};

}  // namespace deradudo

// Streamed error: DERADUDO_KALDI_ERR("text " << value); never returns.
// The _FROM form names the function itself (a template's __func__ carries
// its arguments).
// The _AT form names the source too, as log readers know it.
#define DERADUDO_KALDI_ERR_AT(function, source, text)                     \
  do {                                                                    \
    ::deradudo::KaldiMessage kaldi_message_ =                             \
        ::deradudo::KaldiMessage::BeginError(function, source, __LINE__); \
    kaldi_message_ << text;                                               \
    kaldi_message_.EndError();                                            \
  } while (0)
#define DERADUDO_KALDI_ERR_FROM(function, text) DERADUDO_KALDI_ERR_AT(function, __FILE__, text)
#define DERADUDO_KALDI_ERR(text) DERADUDO_KALDI_ERR_FROM(__func__, text)
#define DERADUDO_KALDI_WARN(text)                                             \
  do {                                                                        \
    ::deradudo::KaldiMessage kaldi_message_ =                                 \
        ::deradudo::KaldiMessage::BeginWarning(__func__, __FILE__, __LINE__); \
    kaldi_message_ << text;                                                   \
    kaldi_message_.EndWarning();                                              \
  } while (0)

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_KALDI_MESSAGE_H
