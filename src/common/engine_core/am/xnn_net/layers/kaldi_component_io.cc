/*
 * Reads Kaldi binary matrices and vectors into column-stored float matrices. Each reader checks
 * the tag, reads the int32 sizes, refuses negative ones, compares the announced size with what the
 * stream still holds, and only then resizes the output and reads the floats. Errors are logged
 * under the caller's site, and a short read also leaves the stream failed, so callers can test the
 * stream afterwards.
 */
#include "common/engine_core/am/xnn_net/layers/kaldi_component_io.h"

#include <cstring>
#include <string>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/kaldi_io.h"

namespace deradudo {

namespace {
void Log(const xnnReaderSite& site, int line, const std::string& text) {
  redezur::LogMessage("Error", site.function, site.source, line).stream() << text;
}

// False (logged, stream failed) when a seekable stream holds fewer than
// the bytes a size announces, so a corrupt size never allocates them.
bool StreamHolds(std::istream& is, const xnnReaderSite& site, int line, uint64_t count) {
  const std::streampos at = is.tellg();
  // A stream that can't report its position can't be measured, so the check is skipped and a short
  // read shows up later.
  if (at == std::streampos(-1)) return true;
  is.seekg(0, std::ios::end);
  const std::streampos end = is.tellg();
  // The position must be put back before returning, since the values are read from there.
  is.seekg(at);
  // The count is in floats, and dividing the bytes left avoids overflow in a multiplication: 10
  // bytes left give 10 / 4 = 2, so a count of 3 is refused.
  if (end == std::streampos(-1) || static_cast<uint64_t>(end - at) / sizeof(float) >= count) {
    return true;
  }
  Log(site, line, "size " + std::to_string(count) + " is larger than the data left");
  is.setstate(std::ios::failbit);
  return false;
}

}  // namespace

void xnnCheckKaldiTag(std::istream& is, const xnnReaderSite& site, const char* tag,
                      const char* what) {
  // Neither mismatch stops the reader or fails the stream; the token is consumed and the sizes are
  // read next.
  if (Peek(is, true) != 'F')
    Log(site, __LINE__, std::string("Only uncompressed ") + what + " supported");
  std::string token;
  ReadToken(is, true, &token);
  if (token != tag) Log(site, __LINE__, std::string(": Expected token ") + tag + ", got " + token);
}

void xnnReadKaldiMatrixAsStored(std::istream& is, xnnFloatRuntimeMatrix& out,
                                const xnnReaderSite& site, const char* row_error) {
  xnnCheckKaldiTag(is, site, "FM", "matrix");
  int32_t rows = 0, cols = 0;
  ReadBasicType(is, true, &rows);
  ReadBasicType(is, true, &cols);
  if (rows < 0 || cols < 0) {
    Log(site, __LINE__,
        "negative matrix size " + std::to_string(rows) + " x " + std::to_string(cols));
    return;
  }
  // Widened before multiplying, as 65536 x 65536 would overflow int32.
  const uint64_t count = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  if (!StreamHolds(is, site, __LINE__, count)) return;
  if (count == 0) {
    // Nothing to read: a size of zero along one side is an empty matrix.
    out.Resize(0, 0);
    return;
  }
  out.Resize(static_cast<uint64_t>(rows), static_cast<uint64_t>(cols));
  // The file runs along rows while the output is stored by columns, so values are placed one at a
  // time: in a 2 x 3 matrix the fourth float goes to row 1, column 0. After a failed read the
  // remaining values become 0 and each remaining row logs the error.
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      float v = 0.0f;
      is.read(reinterpret_cast<char*>(&v), sizeof v);
      out.At(static_cast<uint64_t>(r), static_cast<uint64_t>(c)) = v;
    }
    if (!is) Log(site, __LINE__, row_error);
  }
}

void xnnReadKaldiMatrix(std::istream& is, xnnFloatRuntimeMatrix& out, const xnnReaderSite& site,
                        const char* row_error) {
  xnnCheckKaldiTag(is, site, "FM", "matrix");
  int32_t rows = 0, cols = 0;
  ReadBasicType(is, true, &rows);
  ReadBasicType(is, true, &cols);
  if (rows < 0 || cols < 0) {
    Log(site, __LINE__,
        "negative matrix size " + std::to_string(rows) + " x " + std::to_string(cols));
    return;
  }
  const uint64_t count = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  if (!StreamHolds(is, site, __LINE__, count)) return;
  if (count == 0) {
    // Nothing to read: a size of zero along one side is an empty matrix.
    out.Resize(0, 0);
    return;
  }
  // The sizes are swapped so that a stored row fills one contiguous column and can be read in one
  // go: a stored 2 x 3 matrix becomes 3 rows by 2 columns.
  out.Resize(static_cast<uint64_t>(cols), static_cast<uint64_t>(rows));
  for (int32_t r = 0; r < rows; ++r) {
    is.read(reinterpret_cast<char*>(out.Col(static_cast<uint64_t>(r))),
            static_cast<std::streamsize>(cols) * static_cast<std::streamsize>(sizeof(float)));
    if (!is) Log(site, __LINE__, row_error);
  }
}

void xnnReadKaldiVector(std::istream& is, xnnFloatRuntimeMatrix& out, uint64_t col,
                        const xnnReaderSite& site, const char* error) {
  xnnCheckKaldiTag(is, site, "FV", "vector");
  int32_t n = 0;
  ReadBasicType(is, true, &n);
  if (n < 0) {
    Log(site, __LINE__, "negative vector size " + std::to_string(n));
    return;
  }
  const uint64_t rows = static_cast<uint64_t>(n);
  if (!StreamHolds(is, site, __LINE__, rows)) return;
  // A large enough output is left as it is and only the target column is overwritten. Otherwise
  // earlier columns go through a copy, so nothing depends on what Resize keeps: adding column 2 to
  // a two-column matrix saves columns 0 and 1 and puts them back.
  if (out.Rows() != rows || out.Cols() < col + 1) {
    // Keeps earlier columns when only columns are added (same rows).
    xnnFloatRuntimeMatrix kept;
    if (out.Rows() == rows) kept.CopyFrom(out);
    out.Resize(rows, col + 1);
    for (uint64_t k = 0; k < kept.Cols() && k < col; ++k) {
      std::memcpy(out.Col(k), kept.Col(k), rows * sizeof(float));
    }
  }
  // An empty vector has no data to read, and its column may have no storage.
  if (rows > 0) {
    is.read(reinterpret_cast<char*>(out.Col(col)),
            static_cast<std::streamsize>(rows * sizeof(float)));
  }
  if (!is) Log(site, __LINE__, error);
}

}  // namespace deradudo
