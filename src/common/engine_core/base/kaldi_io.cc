/*
 * Turns numbers, flags, tokens and int32 vectors into Kaldi's binary or text form on a stream, and
 * back. The real readers share ReadReal and the numeric writers share WriteNumber, while the bool
 * and int32 readers do their own checks. The mode is an argument of the call and is not stored in
 * the stream, so reader and writer must agree on it and on the order of the fields. Readers test
 * the stream after extracting and report through DERADUDO_KALDI_ERR_AT, which throws, so nothing
 * after a failed check runs.
 */
#include "common/engine_core/base/kaldi_io.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>

#include "common/engine_core/base/kaldi_message.h"

namespace deradudo {

namespace {

// Passed as the source of error messages. The message header keeps only the last directory and
// name, so it shows kaldi/io-funcs, followed by a line number of this file.
constexpr const char* kSource = "common/engine_core/kaldi/io-funcs";

// Values read per step of a binary vector, so a count the stream cannot back
// costs at most one step of memory.
constexpr int32_t kVectorReadStep = 65536;

// tellg gives -1 once the stream has failed, so messages built after a failed read show -1 as the
// position.
int64_t Position(std::istream& is) { return static_cast<int64_t>(is.tellg()); }

// Printable ASCII is quoted, the rest is shown by number: 120 gives 'x', a line feed gives
// [character 10].
std::string CharToString(int c) {
  char buf[32];
  if (c >= 32 && c <= 126) {
    snprintf(buf, sizeof(buf), "'%c'", static_cast<char>(c));
  } else {
    snprintf(buf, sizeof(buf), "[character %d]", c);
  }
  return buf;
}

// Takes an int so that the result of peek can be passed unconverted; end of file then matches none
// of these.
bool IsKaldiSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Copies the bytes in the host's order and checks nothing; the caller must test the stream
// afterwards.
template <class T>
void ReadRaw(std::istream& is, T* value) {
  is.read(reinterpret_cast<char*>(value), sizeof(T));
}

// The size byte goes first because the readers test it before they take the value.
template <class T>
void WriteRaw(std::ostream& os, T value) {
  os.put(static_cast<char>(sizeof(T)));
  os.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

// The space in text mode is what separates this number from the next one. The digits written
// depend on the precision set on the stream.
template <class T>
void WriteNumber(std::ostream& os, bool binary, T value) {
  if (binary) {
    WriteRaw(os, value);
  } else {
    os << value << ' ';
  }
}

// A real of either width (the binary tag says which), converted to T.
template <class T, class Other>
void ReadReal(std::istream& is, bool binary, T* value) {
  if (binary) {
    // Only peeked, because the branch for the other width hands the stream to
    // ReadBasicType<Other>, which must still find the tag. That call matches its own width at
    // once, so the recursion is one level deep.
    const int tag = is.peek();
    if (tag == static_cast<int>(sizeof(T))) {
      is.get();
      ReadRaw(is, value);
    } else if (tag == static_cast<int>(sizeof(Other))) {
      Other other = 0;
      ReadBasicType<Other>(is, binary, &other);
      *value = static_cast<T>(other);
    } else {
      DERADUDO_KALDI_ERR_AT(
          "ReadBasicType", kSource,
          "ReadBasicType: expected float, saw " << tag << ", at file position " << Position(is));
    }
  } else {
    is >> *value;
  }
  // Catches both text that is no number and a binary value cut short after its size byte.
  if (is.fail()) {
    DERADUDO_KALDI_ERR_AT("ReadBasicType", kSource,
                          "ReadBasicType: failed to read, at file position " << Position(is));
  }
}

}  // namespace

template <>
void ReadBasicType<float>(std::istream& is, bool binary, float* value) {
  ReadReal<float, double>(is, binary, value);
}

template <>
void ReadBasicType<double>(std::istream& is, bool binary, double* value) {
  ReadReal<double, float>(is, binary, value);
}

template <>
void ReadBasicType<bool>(std::istream& is, bool binary, bool* value) {
  if (value == nullptr) {
    throw std::runtime_error("");
  }
  // Binary mode skips nothing: the flag must be the very next byte. The letter is the same in both
  // modes and has no size byte.
  if (!binary) {
    is >> std::ws;
  }
  const int c = is.peek();
  if (c == 'F') {
    *value = false;
    is.get();
  } else if (c == 'T') {
    *value = true;
    is.get();
  } else {
    DERADUDO_KALDI_ERR_AT("ReadBasicType", kSource,
                          "Read failure in ReadBasicType<bool>, file position is "
                              << Position(is) << ", next char is " << CharToString(c));
  }
}

template <>
void ReadBasicType<int32_t>(std::istream& is, bool binary, int32_t* value) {
  if (binary) {
    const int tag = is.get();
    if (tag == std::char_traits<char>::eof()) {
      DERADUDO_KALDI_ERR_AT("ReadBasicType", kSource, "ReadBasicType: encountered end of stream.");
    }
    // Unlike the reals, integers are not converted from another width; a tag other than 4 is
    // refused.
    if (tag != static_cast<int>(sizeof(int32_t))) {
      DERADUDO_KALDI_ERR_AT(
          "ReadBasicType", kSource,
          "ReadBasicType: did not get expected integer type, "
              << tag
              << " vs. 4.  You can change this code to successfully read it later, "
                 "if needed.");
    }
    ReadRaw(is, value);
  } else {
    is >> *value;
  }
  if (is.fail()) {
    DERADUDO_KALDI_ERR_AT("ReadBasicType", kSource,
                          "Read failure in ReadBasicType, file position is "
                              << Position(is) << ", next char is " << is.peek());
  }
}

template <>
void WriteBasicType<float>(std::ostream& os, bool binary, float value) {
  WriteNumber(os, binary, value);
}

template <>
void WriteBasicType<double>(std::ostream& os, bool binary, double value) {
  WriteNumber(os, binary, value);
}

template <>
void WriteBasicType<bool>(std::ostream& os, bool binary, bool value) {
  os.put(value ? 'T' : 'F');
  if (!binary) {
    os.put(' ');
  }
}

template <>
void WriteBasicType<int32_t>(std::ostream& os, bool binary, int32_t value) {
  WriteNumber(os, binary, value);
}

// Extraction stops at the white space without taking it, so the delimiter can be checked on its
// own. The token has already been overwritten when the delimiter check throws.
void ReadToken(std::istream& is, bool binary, std::string* token) {
  if (!binary) {
    is >> std::ws;
  }
  is >> *token;
  if (is.fail()) {
    DERADUDO_KALDI_ERR_AT(__func__, kSource,
                          "ReadToken, failed to read token at file position " << Position(is));
  }
  const int c = is.peek();
  if (!IsKaldiSpace(c)) {
    // End of file is reported apart because it has no character to print.
    if (c == std::char_traits<char>::eof()) {
      DERADUDO_KALDI_ERR_AT(
          __func__, kSource,
          "ReadToken, expected space after token, saw instead EOF, at file position "
              << Position(is));
    }
    DERADUDO_KALDI_ERR_AT(__func__, kSource,
                          "ReadToken, expected space after token, saw instead "
                              << static_cast<char>(c) << ", at file position " << Position(is));
  }
  // Exactly one character is taken. In binary mode the next byte is data and may happen to equal a
  // white-space code, so skipping further would lose it.
  is.get();
}

void ExpectToken(std::istream& is, bool binary, const char* token) {
  // Noted before reading, since the position can no longer be asked for after a failure.
  const int64_t start = Position(is);
  if (!binary) {
    is >> std::ws;
  }
  std::string word;
  is >> word;
  // At the end of the stream this sets the fail bit, so an expected token with nothing after it is
  // reported as a failed read even when the word matches.
  is.get();
  if (is.fail()) {
    DERADUDO_KALDI_ERR_AT(
        __func__, kSource,
        "Failed to read token [started at file position " << start << "], expected " << token);
  }
  if (word != token) {
    DERADUDO_KALDI_ERR_AT(__func__, kSource,
                          "Expected token \"" << token << "\", got instead \"" << word << "\".");
  }
}

void ExpectToken(std::istream& is, bool binary, const std::string& token) {
  ExpectToken(is, binary, token.c_str());
}

// Both modes write the same bytes; the space is the delimiter that ReadToken insists on.
void WriteToken(std::ostream& os, bool /*binary*/, const char* token) {
  os << token << ' ';
  if (os.fail()) {
    throw std::runtime_error("Write failure in WriteToken.");
  }
}

void WriteToken(std::ostream& os, bool binary, const std::string& token) {
  WriteToken(os, binary, token.c_str());
}

int Peek(std::istream& is, bool binary) {
  if (!binary) {
    is >> std::ws;
  }
  return is.peek();
}

void ReadIntegerVector(std::istream& is, bool binary, std::vector<int32_t>* values) {
  // Filled apart from the caller's vector and swapped in after the last check, so a throw on the
  // way cannot leave a partial result.
  std::vector<int32_t> read;
  if (binary) {
    const int tag = is.peek();
    if (tag != static_cast<int>(sizeof(int32_t))) {
      DERADUDO_KALDI_ERR_AT(__func__, kSource,
                            "ReadIntegerVector: expected to see type of size "
                                << sizeof(int32_t) << ", saw instead " << tag
                                << ", at file position " << Position(is));
    }
    is.get();
    int32_t count = 0;
    ReadRaw(is, &count);
    if (is.fail() || count < 0) {
      DERADUDO_KALDI_ERR_AT(__func__, kSource,
                            "ReadIntegerVector: read failure at file position " << Position(is));
    }
    // Grows and reads in steps: a count of 100000 takes 65536 values, then 34464. With a huge
    // count on a short stream the first incomplete step sets the fail bit and ends the loop. A
    // count of 0 reads nothing.
    for (int32_t done = 0; done < count && !is.fail();) {
      const int32_t step = std::min(count - done, kVectorReadStep);
      read.resize(static_cast<size_t>(done) + static_cast<size_t>(step));
      is.read(reinterpret_cast<char*>(read.data() + done),
              static_cast<std::streamsize>(step) * static_cast<std::streamsize>(sizeof(int32_t)));
      done += step;
    }
  } else {
    is >> std::ws;
    const int open = is.peek();
    if (open != '[') {
      DERADUDO_KALDI_ERR_AT(__func__, kSource,
                            "ReadIntegerVector: expected to see [, saw "
                                << open << ", at file position " << Position(is));
    }
    is.get();
    is >> std::ws;
    // When the closing bracket is missing, extraction at the end of the stream fails, which ends
    // the loop, and the check below throws. "[ ]" skips the loop and gives an empty vector.
    while (!is.fail() && is.peek() != ']') {
      int32_t next = 0;
      is >> next >> std::ws;
      if (!is.fail()) {
        read.push_back(next);
      }
    }
    // Takes the bracket only. The line feed that WriteIntegerVector puts after it stays in the
    // stream for the next text read to skip.
    is.get();
  }
  if (is.fail()) {
    DERADUDO_KALDI_ERR_AT(__func__, kSource,
                          "ReadIntegerVector: read failure at file position " << Position(is));
  }
  values->swap(read);
}

void WriteIntegerVector(std::ostream& os, bool binary, const std::vector<int32_t>& values) {
  if (binary) {
    // One size byte serves the whole vector, not one for each value: {1, 2} takes 1 + 4 + 8 = 13
    // bytes.
    os.put(static_cast<char>(sizeof(int32_t)));
    const int32_t count = static_cast<int32_t>(values.size());
    os.write(reinterpret_cast<const char*>(&count), sizeof(count));
    os.write(reinterpret_cast<const char*>(values.data()),
             static_cast<std::streamsize>(values.size() * sizeof(int32_t)));
  } else {
    // {1, 2} becomes "[ 1 2 ]" and an empty vector "[ ]", each ending in a line feed.
    os << "[ ";
    for (int32_t v : values) {
      os << v << ' ';
    }
    os << "]\n";
  }
}

}  // namespace deradudo
