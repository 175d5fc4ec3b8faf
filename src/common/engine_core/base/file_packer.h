#ifndef REDEZUR_COMMON_ENGINE_CORE_BASE_FILE_PACKER_H
#define REDEZUR_COMMON_ENGINE_CORE_BASE_FILE_PACKER_H

#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/base/engine_status_code.h"

namespace deradudo {

// Reader of a model pack: one file carrying a component's configuration and
// model files as named entries, each with the MD5 digest of its bytes.
//
// Layout (little-endian): an 888-byte header (table size at 292, file length
// at 552, entry count at 560, "File Packer Identifier v" "1.0\0" at 596),
// then one 304-byte record per entry (NUL-terminated name in 256 bytes,
// 32 hex digest characters, uint64 offset, uint64 size), the entries' bytes
// anywhere after that.
//
// The pack is opened and its table loaded on first use; entries are handed
// out as streams the packer owns until it is destroyed. Not thread-safe.
class FilePacker {
 public:
  static constexpr uint32_t kNoIndex = 0xFFFFFFFFu;
  static constexpr size_t kHeaderSize = 888;
  static constexpr size_t kEntrySize = 304;
  static constexpr uint32_t kMaxEntries = 65535;

  explicit FilePacker(const char* pack_path = nullptr);
  ~FilePacker();
  FilePacker(const FilePacker&) = delete;
  FilePacker& operator=(const FilePacker&) = delete;

  // kStatusOk, or kStatusNoPackName for null while no name is set.
  EngineStatusCode SetPackName(const char* pack_path);
  EngineStatusCode CheckPackName() const;
  bool OpenPackFile();
  // Header and table: kStatusOk, kStatusOpenFailed, kStatusReadFailed (short
  // or broken file, an unterminated entry name, an entry past the end) or
  // kStatusCheckFailed (identifier, length, table size, entry count).
  EngineStatusCode ReadPackInfo();
  // Names compare as paths ('\\' as '/', outer blanks and one trailing '/'
  // ignored), case included. kNoIndex when absent or unreadable.
  uint32_t GetFileIndex(const std::string& name);
  // A new stream of the entry's bytes on every call. For an absent entry or
  // an unreadable pack: a stream that is not good.
  std::istream* GetFileStream(const std::string& name);
  // Header, table and every entry's digest. True at once only after an
  // earlier call verified the digests; a table loaded by the other calls
  // still has its digests checked here.
  bool IsValidPack();

  const std::vector<std::string>& EntryNames() const { return names_; }

 private:
  // Header checks and table load, messages from the named function. Leaves
  // the pack stream open on success.
  EngineStatusCode LoadTable(const char* function);
  bool VerifyDigests();
  void ClosePack();

  std::string pack_name_;
  bool has_pack_name_ = false;
  std::ifstream pack_stream_;
  std::istringstream unknown_stream_;
  uint32_t entry_count_ = 0;
  std::vector<std::string> names_;
  std::vector<std::string> digests_;
  std::vector<uint64_t> offsets_;
  std::vector<uint64_t> sizes_;
  std::vector<char> read_buffer_;
  bool table_loaded_ = false;
  bool digests_verified_ = false;
  std::vector<std::unique_ptr<std::istringstream>> handed_out_;
};

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_BASE_FILE_PACKER_H
