// Model packs as a damaged or hostile file could hold them: header, entry
// table, entry bytes. The length field is set to the input's size first, so
// runs get past that check into the table and the entries. Seed:
// fuzz/corpus/file_packer/seed.pack, written by
//   /usr/bin/python3 tests/common/engine_core/base/make_test_packs.py --seed FILE
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <istream>
#include <string>

#include "common/engine_core/base/file_packer.h"
#include "platform/android_log.h"
#include "redezur/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    redezur::platform::SetAndroidLogToStderr(false);
    redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError);
    return "/tmp/fuzz_file_packer." + std::to_string(getpid()) + ".pack";
  }();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.size() >= 560) {
    const int64_t length = static_cast<int64_t>(bytes.size());
    for (int i = 0; i < 8; ++i) bytes[552 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);

  {
    deradudo::FilePacker packer(path.c_str());
    if (packer.ReadPackInfo() == deradudo::kStatusOk) {
      for (const std::string& name : packer.EntryNames()) {
        std::istream* is = packer.GetFileStream(name);
        char buf[256];
        while (is->good()) is->read(buf, sizeof(buf));
      }
      (void)packer.GetFileStream("no/such/entry");
    }
    (void)packer.IsValidPack();
  }
  {
    deradudo::FilePacker fresh(path.c_str());
    (void)fresh.IsValidPack();
  }
  unlink(path.c_str());
  return 0;
}
