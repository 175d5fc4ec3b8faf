/*
 * Holds the service's parameters and gives access to them by name, as text. A name is looked up in
 * a table of strings, and its index selects an entry in a parallel table that says which KwsParams
 * field it is and how to convert it. Load reads a JSON file and passes its values through the same
 * Set that callers use, so both obey the same checks. A mutex guards the values, and Snapshot
 * gives a caller its own copy. The run record is a JSON object kept as text in one of these
 * parameters and rewritten on each addition.
 */
#include "common/engine_core/kws/kws_impl_cfg.h"

#include <json/json.h>

#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "audio/codec/data_encoder.h"
#include "common/engine_core/base/convert.h"
#include "common/engine_core/kws/kws_codes.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/path_utils.h"

namespace voredurera {

namespace {

constexpr const char* kTag = "KwsImplCfg";
// One hour of 20-ms frames (115 MB of 640-byte frames).
constexpr int32_t kMaxCacheFrames = 180000;

// Selects which member pointer of a Field is valid and how its value is converted to and from
// text.
enum class Kind { kInt, kBool, kText };

// Points at one member of KwsParams. Only the pointer that matches kind is set; the other two are
// null and must not be followed.
struct Field {
  Kind kind;
  int32_t KwsParams::*int_field;
  bool KwsParams::*bool_field;
  std::string KwsParams::*text_field;
};

constexpr Field I(int32_t KwsParams::*f) { return {Kind::kInt, f, nullptr, nullptr}; }
constexpr Field B(bool KwsParams::*f) { return {Kind::kBool, nullptr, f, nullptr}; }
constexpr Field T(std::string KwsParams::*f) { return {Kind::kText, nullptr, nullptr, f}; }

// Position is the link to the parameter's name: entry i here belongs to kKwsParamNames[i]. Adding
// or moving a parameter means changing both tables at the same place, or a name would read and
// write another field.
const Field kFields[kKwsParamCount] = {
    I(&KwsParams::start),
    B(&KwsParams::is_input_debug_enable),
    B(&KwsParams::is_output_debug_enable),
    T(&KwsParams::debug_path),
    B(&KwsParams::is_process_parallel),
    B(&KwsParams::is_dynamic_thresh),
    I(&KwsParams::front_extend_frames),
    I(&KwsParams::tail_extend_frames),
    I(&KwsParams::max_cache_frames),
    B(&KwsParams::is_callback_enable),
    I(&KwsParams::audio_format),
    I(&KwsParams::audio_list_base_index),
    T(&KwsParams::bp_info),
    B(&KwsParams::is_cache_inside),
    T(&KwsParams::engine_version),
    T(&KwsParams::model_version),
    B(&KwsParams::use_main_grammar),
    B(&KwsParams::use_isolated_grammar),
    B(&KwsParams::use_custom_main_grammar),
    B(&KwsParams::use_custom_action_grammar),
    I(&KwsParams::encoder_type),
    T(&KwsParams::encoder_type_str),
    I(&KwsParams::encoder_bitrate),
    I(&KwsParams::encoder_complexity),
    I(&KwsParams::callback_period_ms),
    I(&KwsParams::callback_period_frames),
    I(&KwsParams::max_frames_per_callback),
    I(&KwsParams::max_bytes_per_callback),
    I(&KwsParams::end),
    I(&KwsParams::count),
};

}  // namespace

const char kKwsParamNames[kKwsParamCount][64] = {
    "kws_param_start",
    "kws_param_is_input_debug_enable",
    "kws_param_is_output_debug_enable",
    "kws_param_debug_path",
    "kws_param_is_process_parallel",
    "kws_param_is_dynamic_thresh",
    "kws_param_front_extend_frames",
    "kws_param_tail_extend_frames",
    "kws_param_max_cache_frames",
    "kws_param_is_callback_enable",
    "kws_param_audio_format",
    "kws_param_audio_list_base_index",
    "kws_param_bp_info",
    "kws_param_is_cache_inside",
    "kws_param_engine_version",
    "kws_param_model_version",
    "kws_param_use_main_grammar",
    "kws_param_use_isolated_grammar",
    "kws_param_use_custom_main_grammar",
    "kws_param_use_custom_action_grammar",
    "kws_param_encoder_type",
    "kws_param_encoder_type_str",
    "kws_param_encoder_bitrate",
    "kws_param_encoder_complexity",
    "kws_param_callback_period_ms",
    "kws_param_callback_period_frames",
    "kws_param_max_frames_per_callback",
    "kws_param_max_bytes_per_callback",
    "kws_param_end",
    "kws_param_count",
};

// Exact, case-sensitive search; -1 for null or an unknown name. An index found here may still lie
// at or beyond kKwsParamSettable, which Set and Get refuse.
int KwsParamIndex(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kKwsParamCount; ++i) {
    if (strcmp(name, kKwsParamNames[i]) == 0) return i;
  }
  return -1;
}

// Takes settings from the "kws" object of a JSON file. A missing file, bad JSON or absent section
// leaves the current values as they are, and so does a parameter the section does not mention.
void KwsImplCfg::Load(const char* path) {
  if (path == nullptr || !redezur::PathIsReadable(path)) return;
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  Json::Value root;
  if (!redezur::config_json::ParseDocument(text, &root, false) || !root.isObject()) {
    RZ_LOGE(kTag, "wrong json format in %s", path);
    return;
  }
  const Json::Value* section = redezur::config_json::FindMember(root, "kws");
  if (section == nullptr) {
    RZ_LOGW(kTag, "no %s config in %s", "kws", path);
    return;
  }
  if (!section->isObject()) return;
  for (int i = 0; i < kKwsParamCount; ++i) {
    const Json::Value* value = redezur::config_json::FindMember(*section, kKwsParamNames[i]);
    if (value == nullptr) continue;
    std::string as_text;
    try {
      // Numbers and booleans are turned into text, so 300 and "300" have the same effect. Arrays
      // and objects make asString throw; such an entry is skipped and the rest are still read.
      as_text = value->asString();
    } catch (const std::exception&) {
      RZ_LOGW(kTag, "unsupported set param: %s, value %s", kKwsParamNames[i], "(not a scalar)");
      continue;
    }
    Set(kKwsParamNames[i], as_text.c_str(), 1024);
  }
}

int KwsImplCfg::Set(const char* name, const char* value, int /*max_length*/) {
  if (name == nullptr || value == nullptr) {
    RZ_LOGW(kTag, "set input param or value illegal");
    return -1;
  }
  const int index = KwsParamIndex(name);
  if (index < 0 || index >= kKwsParamSettable) {
    RZ_LOGW(kTag, "unsupported set param: %s, value %s", name, value);
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  return SetLocked(index, value);
}

// The caller must hold mutex_ and pass an index within the table.
int KwsImplCfg::SetLocked(int index, const char* value) {
  const Field& f = kFields[index];
  switch (f.kind) {
    case Kind::kInt: {
      int32_t number = 0;
      deradudo::Convert(value, &number);
      // The limit applies to this one field, recognised by its member pointer: 180000 is accepted,
      // 180001 is refused and the old value stays.
      if (f.int_field == &KwsParams::max_cache_frames && number > kMaxCacheFrames) {
        // The cache is allocated whole when the service starts.
        RZ_LOGW(kTag, "%s %s refused: above %d frames", kKwsParamNames[index], value,
                kMaxCacheFrames);
        return -1;
      }
      params_.*f.int_field = number;
      break;
    }
    case Kind::kBool: deradudo::Convert(value, &(params_.*f.bool_field)); break;
    case Kind::kText: params_.*f.text_field = value; break;
  }
  return 0;
}

// Gives a value in the text form used by Get. The caller must hold mutex_, as the fields are read
// directly.
std::string KwsImplCfg::ValueText(int index) const {
  const Field& f = kFields[index];
  switch (f.kind) {
    case Kind::kInt: return std::to_string(params_.*f.int_field);
    case Kind::kBool: return (params_.*f.bool_field) ? "true" : "false";
    case Kind::kText: return params_.*f.text_field;
  }
  return std::string();
}

int KwsImplCfg::Get(const char* name, char* out, int out_length) const {
  if (name == nullptr || out == nullptr) {
    RZ_LOGW(kTag, "get input param or value illegal");
    return -1;
  }
  const int index = KwsParamIndex(name);
  if (index < 0 || index >= kKwsParamSettable) {
    RZ_LOGW(kTag, "unsupported get param: %s", name);
    return -1;
  }
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text = ValueText(index);
  }
  // The terminating zero needs room too: "true" takes a buffer of 5. A value that does not fit is
  // not truncated; the call fails and out is left untouched.
  if (out_length < static_cast<int>(text.size()) + 1) {
    RZ_LOGW(kTag, "return value %s exceed max len %d", text.c_str(), out_length);
    return -1;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return 0;
}

// Sets the numeric type and its name under one lock, so a snapshot cannot see one without the
// other. An unknown name changes neither.
int KwsImplCfg::SetEncoderTypeByName(const char* name) {
  const int type = DataEncoderTypeFromString(name);
  if (type < 0) {
    RZ_LOGW(kTag, "unsupported encoder type %s", name != nullptr ? name : "(null)");
    return kKwsInvalidParam;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  params_.encoder_type = kDataEncoderTypes[type].type;
  params_.encoder_type_str = kDataEncoderTypes[type].name;
  return 0;
}

// Returns a copy, so later calls to Set do not affect a caller that works from its snapshot.
KwsParams KwsImplCfg::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_;
}

void KwsImplCfg::ResetRunRecord() {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty JSON object rather than empty text, because additions parse the current record and
  // give up if it is not an object.
  params_.bp_info = "{}";
}

// Parses the record, sets one key and writes it back, all under one lock so that concurrent
// additions do not lose each other's keys. A key already present is overwritten. Each call handles
// the whole text again, which suits a few entries per run.
template <class V>
void KwsImplCfg::PutRunRecordValue(const char* key, const V& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Json::Value record;
  if (!redezur::config_json::ParseDocument(params_.bp_info, &record, false) || !record.isObject()) {
    RZ_LOGW(kTag, "failed parsing current bp info, %s", params_.bp_info.c_str());
    return;
  }
  record[key] = value;
  params_.bp_info = redezur::config_json::WriteCompact(record);
}

void KwsImplCfg::PutRunRecord(const char* key, const std::string& value) {
  PutRunRecordValue(key, Json::Value(value));
}
void KwsImplCfg::PutRunRecord(const char* key, double value) {
  PutRunRecordValue(key, Json::Value(value));
}
void KwsImplCfg::PutRunRecord(const char* key, uint64_t value) {
  // The cast picks one Json::Value constructor: where uint64_t is unsigned long, passing it
  // unchanged would be ambiguous between the integer overloads.
  PutRunRecordValue(key, Json::Value(static_cast<Json::UInt64>(value)));
}

std::string KwsImplCfg::RunRecord() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return params_.bp_info;
}

}  // namespace voredurera
