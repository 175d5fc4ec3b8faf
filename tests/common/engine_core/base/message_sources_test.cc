// Warnings and errors of the engine base begin with the function and the
// source name their readers know the code by, not this tree's file paths.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

#include "common/engine_core/base/circular_mem_pool.h"
#include "common/engine_core/base/file_input.h"
#include "common/engine_core/base/file_output.h"
#include "common/engine_core/base/file_packer.h"
#include "common/engine_core/base/stream_strings.h"
#include "common/engine_core/base/xnn_token_io.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"

namespace deradudo {
namespace {

using redezur::testing::LogCapture;
using redezur::testing::TempDir;

// Every row runs one failing call under a capture of its own and looks for the function name, a
// blank, the source name and a blank in what was logged.
TEST(MessageSourcesTest, MessagesNameTheirSources) {
  TempDir dir;
  const std::string absent = dir.File("absent");
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* header;  // function, blank, source, blank
  };
  const Case cases[] = {
      {"PackMissing", [&] { FilePacker(absent.c_str()).ReadPackInfo(); },
       "ReadPackInfo common/engine_core/util/file_packer "},
      {"PackEntryMissing", [&] { FilePacker(absent.c_str()).GetFileStream("a.cfg"); },
       "GetFileIndex common/engine_core/util/file_packer "},
      {"InputMissing", [&] { FileInput(absent, true).Open(); },
       "Open common/engine_core/util/file_input "},
      {"OutputUnder/dev/null", [] { FileOutput("/dev/null/x", true).Open(); },
       "Open common/engine_core/util/file_output "},
      {"StringCutShort",
       [] {
         // The explicit length of 2 keeps the zero byte, which building from a plain C string
         // would drop.
         std::istringstream is(std::string("\x05\x00", 2));
         std::string out;
         ReadString(is, &out, true);
       },
       "ReadString common/engine_core/util/io_base "},
      {"TokenWithoutSpace",
       [] {
         // The stream ends right after the token, so the reader finds no blank behind it.
         std::istringstream is("<Nnet>");
         std::string token;
         xnnReadToken(is, true, &token);
       },
       "ReadToken common/engine_core/am/xnn_kaldi_utility "},
      {"PoolFreedOutOfOrder",
       [] {
         // Two runs of 8 bytes are held and the newer one is freed first. Its pointer is then 8
         // bytes past the read position, and that mismatch makes Free warn.
         CircularMemPool pool(64);
         pool.Alloc(8);
         uint8_t* second = pool.Alloc(8);
         pool.Free(second, 8);
       },
       "Free common/engine_core/base/block_mem_pool "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture made inside the loop keeps one row's messages from satisfying the next row.
    LogCapture log;
    c.fault();
    EXPECT_TRUE(log.Contains(c.header)) << log.Text();
    // A header built from a real file path would show its extension before the blank, even if the
    // wanted header also appeared.
    EXPECT_FALSE(log.Contains(".cc ")) << log.Text();
  }
}

}  // namespace
}  // namespace deradudo
