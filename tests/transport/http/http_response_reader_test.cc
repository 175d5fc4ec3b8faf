/*
 * Feeds raw HTTP replies from memory to HttpResponseReader and checks the parsed head, the decoded
 * body and the logged reason for a failure. Compress and Chunked build the encoded bodies, Cases
 * lists the replies with their expected results, and Parse runs the reader in its needed order,
 * head first and then body. The table is run at several read sizes, since a reply's meaning must
 * not depend on how its bytes are split. Separate tests cover redirects, header field splitting
 * and the output cap of HttpGunzip.
 */
#include "transport/http/http_response_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "testing/base/log_capture.h"
#include "transport/http/http_gunzip.h"

namespace convtrans {
namespace {

using redezur::testing::LogCapture;

// gzip (or zlib with gzip false) of text, made independently of the reader.
std::string Compress(const std::string& text, bool gzip = true) {
  // Zeroed fields leave the allocator hooks null, which makes zlib use its own allocation.
  z_stream strm{};
  // Window bits of 15 give a zlib wrapper; adding 16, hence 31, gives a gzip one.
  deflateInit2(&strm, 9, Z_DEFLATED, gzip ? 31 : 15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound is an upper limit on the compressed size, so the single Z_FINISH call below has
  // room to complete the stream.
  std::string out(deflateBound(&strm, text.size()) + 32, '\0');
  strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  strm.avail_in = static_cast<uInt>(text.size());
  strm.next_out = reinterpret_cast<Bytef*>(&out[0]);
  strm.avail_out = static_cast<uInt>(out.size());
  deflate(&strm, Z_FINISH);
  // Cuts the oversized buffer down to the bytes deflate really wrote; without this, trailing zeros
  // would count as body.
  out.resize(strm.total_out);
  deflateEnd(&strm);
  return out;
}

// Frames body as HTTP chunks of at most piece bytes, with hexadecimal sizes. Chunked("hello", 2)
// gives chunks of 2, 2 and 1 bytes and then the zero chunk. piece must not be 0, or the loop would
// never advance.
std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  char size[32];
  for (size_t i = 0; i < body.size(); i += piece) {
    const std::string part = body.substr(i, piece);
    snprintf(size, sizeof(size), "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  // The zero-size chunk and the blank line end the body; an empty body consists of just these.
  return out + "0\r\n\r\n";
}

struct Result {
  bool ok = false;
  HttpResponseHead head;
  std::string body;
};

// Runs one reply through the reader, handing over the bytes in reads of piece size. The source and
// the reader live only for this call, so each reply starts from a fresh state.
Result Parse(const std::string& bytes, const HttpLimits& limits, size_t piece) {
  HttpMemorySource source(bytes, piece);
  HttpResponseReader reader(&source, limits);
  Result r;
  r.ok = reader.ReadHead(&r.head);
  // A redirect has no body to read here: it counts as a success with r.body left empty.
  if (r.ok && !r.head.redirect) r.ok = reader.ReadBody(r.head.headers, &r.body);
  return r;
}

// Caps low enough for short inputs to cross them: a Content-Length of 4097 is one over, and five
// chunks of 1000 bytes pass 4096 on the fifth.
HttpLimits SmallLimits() {
  HttpLimits limits;
  limits.max_body_bytes = 4096;
  limits.max_inflated_bytes = 8192;
  limits.max_header_lines = 20;
  return limits;
}

// One reply and what the reader must make of it. The body and status count only when ok is true,
// but a log text is looked for on success as well as on failure.
struct Case {
  const char* name;
  std::string bytes;
  bool ok;
  std::string body;  // when ok
  std::string log;   // a line the reader must have logged, when not empty
  int status = 200;
};

// These constants must stay in this order, because kChunkedHead is built from kOk and
// initialization follows the order of definition within a file.
const std::string kOk = "HTTP/1.1 200 OK\r\n";
const std::string kChunkedHead = kOk + "Transfer-Encoding: chunked\r\n\r\n";
// Fits under the 4096-byte body cap, and is long enough to need several chunks or reads.
const std::string kBig(3000, 'b');

// Some expectations rest on exact numbers. "X: " plus 251 letters makes a 254-character line,
// which passes, and one letter more fails. Chunk sizes are hexadecimal, so "A" announces 10 bytes
// and "10" announces 16, of which only 3 come in chunk_cut_short. With an HTTP/1.0 status line the
// log says -1 and the status stays 0, yet the body is still read. For gzip, Content-Length counts
// the compressed bytes.
std::vector<Case> Cases() {
  return {
      {"content_length", kOk + "Content-Length: 5\r\n\r\nhello", true, "hello", ""},
      {"lower_case_length", kOk + "content-length: 3\r\n\r\nabc", true, "abc", ""},
      {"first_value_kept", kOk + "Content-Length: 3\r\nContent-Length: 99\r\n\r\nabc", true, "abc",
       ""},
      {"one_chunk", kChunkedHead + "5\r\nhello\r\n0\r\n\r\n", true, "hello", "receive all chunks."},
      {"chunks_with_extensions",
       kChunkedHead + "3;a=b\r\nabc\r\nA\r\n0123456789\r\n0x2\r\nZZ\r\n0\r\n\r\n", true,
       "abc0123456789ZZ", ""},
      {"chunked_empty", kChunkedHead + "0\r\n\r\n", true, "", ""},
      {"large_body_in_chunks", kChunkedHead + Chunked(kBig, 700).substr(0), true, kBig, ""},
      {"gzip_body",
       kOk + "Content-Encoding: gzip\r\nContent-Length: " +
           std::to_string(Compress("{\"z\":1}").size()) + "\r\n\r\n" + Compress("{\"z\":1}"),
       true, "{\"z\":1}", "gunzip start"},
      {"zlib_body_with_gzip_field",
       kOk + "Content-Encoding: gzip\r\nContent-Length: " +
           std::to_string(Compress("zz", false).size()) + "\r\n\r\n" + Compress("zz", false),
       true, "zz", ""},
      {"gzip_in_chunks",
       kOk + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
           Chunked(Compress(kBig), 5),
       true, kBig, ""},
      {"error_status_body_read", "HTTP/1.1 503 Busy\r\nContent-Length: 2\r\n\r\n{}", true, "{}",
       "ERROR: Got bad status connection:503", 503},
      {"unparsed_status_read_on", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", true, "ok",
       "ERROR: Got bad status connection:-1", 0},
      {"bare_lf_lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", true, "ok", ""},
      {"header_254_chars", kOk + "X: " + std::string(251, 'a') + "\r\nContent-Length: 1\r\n\r\nx",
       true, "x", ""},
      // Failures.
      {"header_255_chars", kOk + "X: " + std::string(252, 'a') + "\r\nContent-Length: 1\r\n\r\nx",
       false, "", "ERROR: Got invalid status line connection"},
      {"zero_length", kOk + "Content-Length: 0\r\n\r\n", false, "", "content is empty"},
      {"no_length", kOk + "Server: x\r\n\r\nabc", false, "", "content is empty"},
      {"negative_length", kOk + "Content-Length: -5\r\n\r\nabcde", false, "",
       "invalid content length"},
      {"huge_length", kOk + "Content-Length: 99999999999999999999999\r\n\r\nabc", false, "",
       "invalid content length"},
      {"junk_length", kOk + "Content-Length: 12abc\r\n\r\nabc", false, "",
       "invalid content length"},
      {"length_above_cap", kOk + "Content-Length: 4097\r\n\r\nabc", false, "", "exceeds 4096"},
      {"short_body", kOk + "Content-Length: 10\r\n\r\nabc", false, "", ""},
      {"negative_chunk", kChunkedHead + "-5\r\nabcde\r\n0\r\n\r\n", false, "",
       "read chunk size failed"},
      {"non_hex_chunk", kChunkedHead + "zz\r\nabc\r\n0\r\n\r\n", false, "",
       "read chunk size failed"},
      {"huge_chunk", kChunkedHead + "ffffffffffffffffffffffffff\r\nabc\r\n", false, "",
       "chunked body exceeds 4096"},
      {"chunks_above_cap", kChunkedHead + Chunked(std::string(5000, 'c'), 1000), false, "",
       "chunked body exceeds 4096"},
      {"chunk_cut_short", kChunkedHead + "10\r\nabc", false, "", ""},
      {"no_last_chunk", kChunkedHead + "3\r\nabc\r\n", false, "", ""},
      {"blank_line_flood", kChunkedHead + std::string(200, '\n'), false, "",
       "blank lines between chunks"},
      {"too_many_headers",
       kOk +
           [] {
             // Builds 30 header lines, well over the 20 that SmallLimits allows.
             std::string h;
             for (int i = 0; i < 30; ++i) h += "X-N: v\r\n";
             return h;
           }() +
           "\r\n",
       false, "", "more than 20 header lines"},
      {"cut_in_headers", kOk + "Content-Le", false, "", "http_read fail ret 0"},
      {"empty_stream", "", false, "", "ssl read line fail"},
      {"gzip_bomb",
       kOk + "Content-Encoding: gzip\r\nContent-Length: " +
           std::to_string(Compress(std::string(1 << 20, '\0')).size()) + "\r\n\r\n" +
           Compress(std::string(1 << 20, '\0')),
       false, "", "gzip output exceeds 8192 bytes"},
      {"bad_gzip", kOk + "Content-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnot gzip", false, "",
       "gzip inflate failed"},
      {"truncated_gzip",
       kOk + "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\n" + Compress(kBig).substr(0, 10),
       false, "", ""},
  };
}

// The parameter is the read size passed to Parse.
class HttpResponseReaderTest : public ::testing::TestWithParam<size_t> {};

// Every case with the bytes arriving whole, in odd pieces, and one by one:
// no case may depend on where the source splits its reads.
TEST_P(HttpResponseReaderTest, CasesGiveBodyOrCleanFailure) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so that a line logged for an earlier case cannot satisfy this one.
    LogCapture logs;
    const Result r = Parse(c.bytes, SmallLimits(), GetParam());
    EXPECT_EQ(r.ok, c.ok);
    // After a failure the body and status are left unchecked, since the reader may have stopped
    // halfway.
    if (c.ok) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.head.status, c.status);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pieces, HttpResponseReaderTest, ::testing::Values(1024, 7, 1),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // Names such as pieces_of_7_bytes keep to letters, digits and
                           // underscores, which GoogleTest requires of parameter names.
                           return "pieces_of_" + std::to_string(info.param) + "_bytes";
                         });

// The location field is matched by its lower-case spelling. The whole line is kept for the URL
// splitter, and the header map stays empty although a Server field came first.
TEST(HttpResponseReader, RedirectNeedsLowerCaseLocation) {
  const HttpLimits limits = SmallLimits();
  Result r =
      Parse("HTTP/1.1 302 Found\r\nServer: x\r\nlocation: http://h:81/p?q=1\r\n\r\n", limits, 1024);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.head.redirect);
  EXPECT_EQ(r.head.location_line, "location: http://h:81/p?q=1");
  EXPECT_TRUE(r.head.headers.empty());

  // Capturing starts after the successful parse, so the message must come from the capitalized
  // field.
  LogCapture logs;
  r = Parse("HTTP/1.1 302 Found\r\nLocation: http://h/p\r\n\r\n", limits, 1024);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(logs.Contains("get redirect host fail"));
}

// The value starts after the first colon and its leading space, so "Name: a: b" gives "a: b".
// Lines with no name or no colon are dropped, and a repeated name keeps its first value, which
// leaves two entries.
TEST(HttpResponseReader, HeaderFieldsSplitAtFirstColon) {
  HttpHeaderMap headers;
  HttpResponseReader::SaveResponseHeader("Name: a: b", &headers);
  HttpResponseReader::SaveResponseHeader(": skipped", &headers);
  HttpResponseReader::SaveResponseHeader("Empty:", &headers);
  HttpResponseReader::SaveResponseHeader("Name: second", &headers);
  HttpResponseReader::SaveResponseHeader("no colon at all", &headers);
  // The size is checked before the lookups, because operator[] would insert a missing key.
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers["Name"], "a: b");
  EXPECT_EQ(headers["Empty"], "");
}

// 4 MiB of one letter compress to a small input that inflates far past the first cap.
TEST(HttpGunzip, StopsAtOutputCapAndKeepsNothingBeyond) {
  LogCapture quiet;
  const std::string bomb = Compress(std::string(4 << 20, 'x'));
  std::string out;
  EXPECT_EQ(HttpGunzip(bomb.data(), bomb.size(), &out, true, 100000), kGunzipTooLarge);
  EXPECT_LE(out.size(), 100000u);
  out.clear();
  // A cap equal to the exact output size still succeeds, so the limit is inclusive.
  EXPECT_EQ(HttpGunzip(bomb.data(), bomb.size(), &out, true, 4 << 20), 0);
  EXPECT_EQ(out.size(), 4u << 20);
}

}  // namespace
}  // namespace convtrans
