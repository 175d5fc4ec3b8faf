/*
 * Exercises ByteBuffer as a growing byte store that is appended to, written to a stream behind a
 * 4-byte length, read back, and consumed field by field. Blob forges such streams, with a length
 * that may disagree with the bytes behind it, and CountingBuf shows how many block reads a load
 * takes. A refused load or a read past the end returns false.
 */
#include "common/engine_core/base/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

namespace deradudo {
namespace {

// Serves a string and counts the block reads made on it.
class CountingBuf : public std::streambuf {
 public:
  // The get area points into data_, the object's own copy, so the caller's string may go away.
  // Nothing refills it: once the bytes are used up the stream is at its end.
  explicit CountingBuf(std::string data) : data_(std::move(data)) {
    setg(&data_[0], &data_[0], &data_[0] + data_.size());
  }
  int reads() const { return reads_; }

 protected:
  // istream::read comes through here once per call whatever the size, so the counter gives the
  // number of requests, not of bytes.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    ++reads_;
    return std::streambuf::xsgetn(s, n);
  }

 private:
  std::string data_;
  int reads_ = 0;
};

// The length is written in host byte order and is independent of present: Blob(10, 9) announces
// ten bytes and supplies nine.
std::string Blob(int32_t length, size_t present) {
  std::string out(reinterpret_cast<const char*>(&length), sizeof(length));
  std::string body(present, '\0');
  for (size_t i = 0; i < present; ++i) body[i] = static_cast<char>(i * 7 + 1);
  return out + body;
}

TEST(ByteBufferTest, BlobsAreReadInPiecesOfTenMebibytes) {
  struct Case {
    size_t length;
    int body_reads;
  };
  // Body reads are the length divided by kReadChunk, rounded up: one byte over a chunk takes 2,
  // two chunks and five bytes take 3, and an empty body takes none.
  const Case cases[] = {{0, 0},
                        {1, 1},
                        {ByteBuffer::kReadChunk, 1},
                        {ByteBuffer::kReadChunk + 1, 2},
                        {2 * ByteBuffer::kReadChunk + 5, 3}};
  for (const Case& c : cases) {
    const std::string blob = Blob(static_cast<int32_t>(c.length), c.length);
    CountingBuf buf(blob);
    std::istream is(&buf);
    ByteBuffer bytes(1024);
    ASSERT_TRUE(bytes.ReadFromStream(is)) << c.length;
    EXPECT_EQ(1 + c.body_reads, buf.reads()) << c.length;  // one read for the length
    ASSERT_EQ(c.length, bytes.size());
    EXPECT_EQ(0, memcmp(blob.data() + 4, bytes.data(), c.length));
    char none = 'x';
    // A zero-byte read succeeds even on an empty buffer and leaves the target alone.
    EXPECT_TRUE(bytes.Read(&none, 0));
    EXPECT_EQ('x', none);
  }
}

TEST(ByteBufferTest, DamagedBlobsAreRefused) {
  struct Case {
    const char* what;
    std::string data;
  };
  const Case cases[] = {
      {"negative length", Blob(-1, 8)},
      {"short body", Blob(10, 9)},
      {"short length", std::string("\x05\x00", 2)},
      // A length no stream backs: the buffer grows only with what arrives.
      {"huge length", Blob(0x7fffffff, 3)},
  };
  for (const Case& c : cases) {
    std::istringstream is(c.data);
    ByteBuffer bytes(1024);
    // Gives the buffer old content, so the size of 0 below shows that a failed load drops it.
    bytes.Append(int32_t{7});
    EXPECT_FALSE(bytes.ReadFromStream(is)) << c.what;
    EXPECT_EQ(0u, bytes.size()) << c.what;
    EXPECT_EQ(0u, bytes.Remaining()) << c.what;
  }
}

TEST(ByteBufferTest, FieldsComeBackInOrderAndReadsStopAtTheEnd) {
  ByteBuffer out(1024);
  out.Append(int32_t{-5});
  out.Append(1.5f);
  out.Append(2.25);
  out.Append("abc", 3);
  std::stringstream stream;
  ASSERT_TRUE(out.WriteToStream(stream));

  ByteBuffer in(1024);
  ASSERT_TRUE(in.ReadFromStream(stream));
  EXPECT_EQ(4u + 4u + 8u + 3u, in.size());
  int32_t i = 0;
  float f = 0;
  double d = 0;
  char text[4] = {};
  ASSERT_TRUE(in.Read(&i));
  ASSERT_TRUE(in.Read(&f));
  ASSERT_TRUE(in.Read(&d));
  EXPECT_EQ(-5, i);
  EXPECT_EQ(1.5f, f);
  EXPECT_EQ(2.25, d);
  // Four bytes asked, three left: nothing copied, position unchanged.
  EXPECT_FALSE(in.Read(text, 4));
  // The three fields read so far take 4 + 4 + 8 bytes; the refused read must not add to that.
  EXPECT_EQ(16u, in.position());
  EXPECT_STREQ("", text);
  ASSERT_TRUE(in.Read(text, 3));
  EXPECT_STREQ("abc", text);
  EXPECT_FALSE(in.Read(&i));
}

TEST(ByteBufferTest, AppendingItsOwnBytes) {
  ByteBuffer bytes(1);  // the append below reallocates
  bytes.Append("0123456789", 10);
  // The source range lies inside the buffer being grown, so its bytes have to survive the move to
  // new storage. Offsets 2 to 6 hold 23456, which end up behind the first ten.
  bytes.Append(bytes.data() + 2, 5);
  EXPECT_EQ(std::string("012345678923456"),
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace
}  // namespace deradudo
