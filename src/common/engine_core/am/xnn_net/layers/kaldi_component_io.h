#ifndef REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_KALDI_COMPONENT_IO_H
#define REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_KALDI_COMPONENT_IO_H

#include <istream>

#include "common/engine_core/am/xnn_net/float_runtime_matrix.h"

namespace deradudo {

// Where a component reader's messages come from.
struct xnnReaderSite {
  const char* function;
  const char* source;
};

// A Kaldi binary float matrix ("FM", int32 rows R, int32 columns K, R rows
// of K floats) into out as K rows by R columns: stored row r becomes column
// r. A compressed or mistagged matrix and a short row are logged and reading
// goes on; a negative size is logged and nothing is read. The int32 readers
// throw on a malformed value.
void xnnReadKaldiMatrix(std::istream& is, xnnFloatRuntimeMatrix& out, const xnnReaderSite& site,
                        const char* row_error);
// The same matrix in its stored orientation: R rows by K columns.
void xnnReadKaldiMatrixAsStored(std::istream& is, xnnFloatRuntimeMatrix& out,
                                const xnnReaderSite& site, const char* row_error);
// Checks the next item's compression byte and tag ("FM" or "FV").
void xnnCheckKaldiTag(std::istream& is, const xnnReaderSite& site, const char* tag,
                      const char* what);
// A Kaldi binary float vector ("FV", int32 n, n floats) into column `col` of
// out, which gets n rows and at least col + 1 columns (earlier columns keep
// their values when the row count stays).
void xnnReadKaldiVector(std::istream& is, xnnFloatRuntimeMatrix& out, uint64_t col,
                        const xnnReaderSite& site, const char* error);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_AM_XNN_NET_LAYERS_KALDI_COMPONENT_IO_H
