/*
 * Reads named entries out of a single pack file. LoadTable checks the header and every record and
 * fills four parallel vectors that share one index; GetFileIndex searches the names, and
 * GetFileStream uses the index to copy an entry's bytes into a stream of its own. The pack stream
 * is opened when needed, and errors close it so that the next call starts with a fresh open.
 * Digests are compared only in IsValidPack, which works on the same table.
 */
#include "common/engine_core/base/file_packer.h"

#include <cstring>
#include <locale>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/md5.h"
#include "runtime/util/path_utils.h"

namespace deradudo {

namespace {

constexpr const char* kSource = "common/engine_core/util/file_packer";

constexpr size_t kTableSizeOffset = 292;
constexpr size_t kLengthOffset = 552;
constexpr size_t kCountOffset = 560;
constexpr size_t kIdentifierOffset = 596;
constexpr char kIdentifier[] = "File Packer Identifier v1.0";  // with its NUL: 28 bytes
constexpr size_t kNameField = 256;
constexpr size_t kDigestField = 32;
// Digests are computed over pieces of this size.
constexpr size_t kDigestStep = 1u << 16;

template <class T>
T LoadLe(const char* p) {
  // Building the value byte by byte makes it independent of host byte order and alignment. The
  // bytes 30 01 00 00 (hex) give 0x130, which is 304. The cast to uint8_t keeps a byte of 0x80 or
  // more from being sign-extended over the higher bits.
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    value |= static_cast<T>(static_cast<uint8_t>(p[i])) << (8 * i);
  }
  return value;
}

}  // namespace

FilePacker::FilePacker(const char* pack_path) : read_buffer_(1024) {
  // This stream stands for every failed lookup, so GetFileStream returns a stream in a failed
  // state rather than null.
  unknown_stream_.setstate(std::ios::failbit);
  handed_out_.reserve(4);
  if (pack_path != nullptr) {
    SetPackName(pack_path);
  }
}

FilePacker::~FilePacker() {
  ClosePack();
  for (auto& stream : handed_out_) {
    stream->clear();
    stream->str(std::string());
  }
}

EngineStatusCode FilePacker::SetPackName(const char* pack_path) {
  // Null leaves the current name alone and only reports whether there is one.
  if (pack_path != nullptr) {
    pack_name_ = pack_path;
    has_pack_name_ = true;
    return kStatusOk;
  }
  if (!has_pack_name_) {
    DERADUDO_LOG_AT("Information", __func__, kSource) << "no valid pack name yet";
    return kStatusNoPackName;
  }
  return kStatusOk;
}

EngineStatusCode FilePacker::CheckPackName() const {
  if (has_pack_name_) {
    return kStatusOk;
  }
  DERADUDO_LOG_AT("Warning", __func__, kSource) << "pack name is null, please set";
  return kStatusNoPackName;
}

bool FilePacker::OpenPackFile() {
  if (CheckPackName() != kStatusOk) {
    return false;
  }
  if (!pack_stream_.is_open()) {
    pack_stream_.clear();
    // The classic locale passes bytes through without conversion, whatever the global locale is.
    pack_stream_.imbue(std::locale::classic());
    pack_stream_.open(pack_name_, std::ios::in | std::ios::binary);
  }
  // This also tests a stream left open by an earlier call. One that carries error bits is closed
  // here, and the call after that clears the bits and opens the file again.
  if (pack_stream_.good()) {
    return true;
  }
  pack_stream_.close();
  DERADUDO_LOG_AT("Warning", __func__, kSource) << "packed stream is broken, open failed";
  return false;
}

void FilePacker::ClosePack() {
  if (pack_stream_.is_open()) {
    pack_stream_.close();
  }
}

// Works in local vectors and swaps them into the members at the very end, so a rejected pack
// leaves the previous table as it was. It does not set table_loaded_; that is up to the callers.
EngineStatusCode FilePacker::LoadTable(const char* function) {
  if (CheckPackName() != kStatusOk) {
    return kStatusNoPackName;
  }
  if (!OpenPackFile()) {
    DERADUDO_LOG_AT("Warning", function, kSource) << "open packed file err, name: " << pack_name_;
    return kStatusOpenFailed;
  }
  pack_stream_.seekg(0, std::ios::end);
  const int64_t length = static_cast<int64_t>(pack_stream_.tellg());
  pack_stream_.seekg(0, std::ios::beg);
  char header[kHeaderSize];
  pack_stream_.read(header, sizeof(header));
  // tellg gives -1 on failure, which is why the length is tested along with the stream state.
  if (!pack_stream_.good() || length < 0) {
    ClosePack();
    DERADUDO_LOG_AT("Warning", function, kSource)
        << "packed stream is broken, name: " << pack_name_;
    return kStatusReadFailed;
  }
  if (memcmp(header + kIdentifierOffset, kIdentifier, sizeof(kIdentifier)) != 0) {
    ClosePack();
    DERADUDO_LOG_AT("Warning", function, kSource)
        << "check pack identifier err, name: " << pack_name_;
    return kStatusCheckFailed;
  }
  // The header states the length of the whole file, so a pack that was cut short or had bytes
  // added is rejected before its table is read.
  if (LoadLe<int64_t>(header + kLengthOffset) != length) {
    ClosePack();
    DERADUDO_LOG_AT("Warning", function, kSource)
        << "check pack total size err, name: " << pack_name_;
    return kStatusCheckFailed;
  }
  const uint32_t count = LoadLe<uint32_t>(header + kCountOffset);
  const uint32_t table_size = LoadLe<uint32_t>(header + kTableSizeOffset);
  // Three entries give 912. The product can wrap: a count of 268435456 gives 0 and would match a
  // stored size of 0, so the entry limit below is still needed after this comparison.
  const uint32_t expected_size = count * static_cast<uint32_t>(kEntrySize);  // 32-bit, as stored
  if (table_size != expected_size) {
    ClosePack();
    DERADUDO_LOG_AT("Warning", function, kSource)
        << "check pack variable head size err, size: " << table_size << " vs " << expected_size
        << ", name: " << pack_name_;
    return kStatusCheckFailed;
  }
  if (count > kMaxEntries) {
    ClosePack();
    DERADUDO_LOG_AT("Warning", function, kSource)
        << "check pack entry count err, count: " << count << ", name: " << pack_name_;
    return kStatusCheckFailed;
  }
  // The table must lie inside the file before any of it is kept.
  if (static_cast<uint64_t>(kHeaderSize) + static_cast<uint64_t>(count) * kEntrySize >
      static_cast<uint64_t>(length)) {
    ClosePack();
    DERADUDO_LOG_AT("Warning", function, kSource)
        << "packed stream is broken, name: " << pack_name_;
    return kStatusReadFailed;
  }

  std::vector<std::string> names;
  std::vector<std::string> digests;
  std::vector<uint64_t> offsets;
  std::vector<uint64_t> sizes;
  // The count is at most kMaxEntries by now and the table is known to fit the file, so a bad
  // header cannot cause a huge reservation.
  names.reserve(count);
  digests.reserve(count);
  offsets.reserve(count);
  sizes.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    char record[kEntrySize];
    pack_stream_.read(record, sizeof(record));
    if (!pack_stream_.good()) {
      ClosePack();
      DERADUDO_LOG_AT("Warning", function, kSource)
          << "packed stream is broken, name: " << pack_name_;
      return kStatusReadFailed;
    }
    // The NUL has to lie within the name field, because the length of the name is taken from it
    // and a message below prints the record as a C string.
    const void* end_of_name = memchr(record, '\0', kNameField);
    if (end_of_name == nullptr) {
      ClosePack();
      DERADUDO_LOG_AT("Warning", function, kSource)
          << "packed stream is broken, entry " << i << " has no name end, name: " << pack_name_;
      return kStatusReadFailed;
    }
    const uint64_t offset = LoadLe<uint64_t>(record + kNameField + kDigestField);
    const uint64_t size = LoadLe<uint64_t>(record + kNameField + kDigestField + 8);
    // The offset is checked first so that the subtraction cannot wrap, and offset + size is never
    // formed because it could. With a length of 5000 and an offset of 4000, a size of 1000 passes
    // and 1001 is rejected.
    if (offset > static_cast<uint64_t>(length) || size > static_cast<uint64_t>(length) - offset) {
      ClosePack();
      DERADUDO_LOG_AT("Warning", function, kSource)
          << "packed stream is broken, entry " << record << " passes the end, name: " << pack_name_;
      return kStatusReadFailed;
    }
    names.emplace_back(record, static_cast<const char*>(end_of_name) - record);
    // The digest fills its field without a NUL, so its length is given explicitly.
    digests.emplace_back(record + kNameField, kDigestField);
    offsets.push_back(offset);
    sizes.push_back(size);
  }
  // All records have passed. The count and the four vectors must change together, since lookups
  // run up to entry_count_ and index the vectors without further checks.
  entry_count_ = count;
  names_.swap(names);
  digests_.swap(digests);
  offsets_.swap(offsets);
  sizes_.swap(sizes);
  return kStatusOk;
}

// Only success is remembered; after a failure the next call reads the file again.
EngineStatusCode FilePacker::ReadPackInfo() {
  if (table_loaded_) {
    return kStatusOk;
  }
  const EngineStatusCode status = LoadTable("ReadPackInfo");
  if (status != kStatusOk) {
    return status;
  }
  ClosePack();
  table_loaded_ = true;
  return kStatusOk;
}

uint32_t FilePacker::GetFileIndex(const std::string& name) {
  if (ReadPackInfo() != kStatusOk) {
    DERADUDO_LOG_AT("Error", __func__, kSource) << "read pack info err, name: " << pack_name_;
    return kNoIndex;
  }
  // The scan runs in table order, so the first of two records with the same name is the one found.
  for (uint32_t i = 0; i < entry_count_; ++i) {
    std::string wanted = name;  // both are normalised in place
    std::string stored = names_[i];
    if (redezur::IsSamePath(wanted, stored)) {
      return i;
    }
  }
  DERADUDO_LOG_AT("Warning", __func__, kSource) << name << " is not in pack: " << pack_name_;
  return kNoIndex;
}

std::istream* FilePacker::GetFileStream(const std::string& name) {
  const uint32_t index = GetFileIndex(name);
  if (index == kNoIndex) {
    DERADUDO_LOG_AT("Warning", __func__, kSource)
        << "no index of " << name << " in pack " << pack_name_ << ", return unknown file stream";
    return &unknown_stream_;
  }
  if (!OpenPackFile()) {
    DERADUDO_LOG_AT("Error", __func__, kSource) << "open packed file err, name: " << pack_name_;
    return &unknown_stream_;
  }
  const size_t size = static_cast<size_t>(sizes_[index]);
  // The buffer grows to the largest entry read so far and is then reused, so it can hold older
  // bytes past size; the stream below is therefore built from exactly size bytes.
  if (read_buffer_.size() < size) {
    read_buffer_.assign(size, 0);
  }
  pack_stream_.seekg(static_cast<std::streamoff>(offsets_[index]), std::ios::beg);
  // The pack stays open after a successful read, so the next entry needs no new open. Reading
  // exactly the bytes asked for does not set the eof bit, even for an entry that ends the file.
  pack_stream_.read(read_buffer_.data(), static_cast<std::streamsize>(size));
  if (static_cast<size_t>(pack_stream_.gcount()) != size || pack_stream_.fail()) {
    // The file changed since its table was read.
    ClosePack();
    DERADUDO_LOG_AT("Error", __func__, kSource) << "packed stream is broken, name: " << pack_name_;
    return &unknown_stream_;
  }
  // Callers hold plain pointers to these streams. When the vector grows it moves the unique_ptrs
  // and not the streams, so pointers given out earlier stay valid. Each call adds another copy,
  // kept until the packer is destroyed.
  handed_out_.push_back(
      std::make_unique<std::istringstream>(std::string(read_buffer_.data(), size)));
  return handed_out_.back().get();
}

// Needs a loaded table and an open pack stream, both arranged by IsValidPack. It stops at the
// first bad entry and closes the pack; on success the stream is left open for the caller to close.
bool FilePacker::VerifyDigests() {
  std::vector<char> piece(kDigestStep);
  for (uint32_t i = 0; i < entry_count_; ++i) {
    if (!pack_stream_.good()) {
      ClosePack();
      DERADUDO_LOG_AT("Warning", "IsValidPack", kSource)
          << "packed stream is broken, name: " << pack_name_;
      return false;
    }
    pack_stream_.seekg(static_cast<std::streamoff>(offsets_[i]), std::ios::beg);
    Md5 md5;
    // An entry of 150000 bytes is hashed in steps of 65536, 65536 and 18928, so memory use does
    // not grow with the entry. A short read clears good() and ends the loop, and the check after
    // it rejects the pack.
    for (uint64_t left = sizes_[i]; left > 0 && pack_stream_.good();) {
      const size_t step = left < kDigestStep ? static_cast<size_t>(left) : kDigestStep;
      pack_stream_.read(piece.data(), static_cast<std::streamsize>(step));
      md5.Update(piece.data(), static_cast<size_t>(pack_stream_.gcount()));
      left -= step;
    }
    if (!pack_stream_.good()) {
      ClosePack();
      DERADUDO_LOG_AT("Warning", "IsValidPack", kSource)
          << "packed stream is broken, name: " << pack_name_;
      return false;
    }
    const std::string computed = md5.FinalHex();
    if (computed != digests_[i]) {
      DERADUDO_LOG_AT("Warning", "IsValidPack", kSource)
          << "check md5str failed, name: " << names_[i];
      DERADUDO_LOG_AT("Warning", "IsValidPack", kSource) << "md5str of file is " << digests_[i];
      DERADUDO_LOG_AT("Warning", "IsValidPack", kSource) << "md5sum of file is " << computed;
      ClosePack();
      return false;
    }
  }
  return true;
}

bool FilePacker::IsValidPack() {
  if (digests_verified_) {
    return true;
  }
  // Both branches leave the pack stream open for VerifyDigests: LoadTable does so on success, and
  // a table loaded earlier needs the file opened again because ReadPackInfo closed it.
  if (!table_loaded_) {
    if (LoadTable("IsValidPack") != kStatusOk) {
      return false;
    }
  } else if (!OpenPackFile()) {
    return false;
  }
  if (!VerifyDigests()) {
    return false;
  }
  ClosePack();
  // The flags are set only once every digest has matched, so after a failure the next call repeats
  // the check instead of returning a remembered result.
  table_loaded_ = true;
  digests_verified_ = true;
  return true;
}

}  // namespace deradudo
