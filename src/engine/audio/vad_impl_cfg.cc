/*
 * Turns the detector's textual settings into typed fields, either one key at a time or from the
 * "vad" object of a JSON file. Load reduces each scalar it finds to text and hands it to Set, so
 * file values and direct calls share one lookup and one conversion path. Values are laid over
 * whatever the fields already hold, and a key absent from the file leaves its field alone.
 */
#include "engine/audio/vad_impl_cfg.h"

#include <json/json.h>

#include <fstream>
#include <sstream>

#include "common/engine_core/base/convert.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/path_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "VadImplCfg";

// Keys in order; the last two are markers and cannot be set.
const char* const kKeys[] = {
    "vad_param_start",
    "vad_param_is_input_debug_enable",
    "vad_param_is_output_debug_enable",
    "vad_param_debug_path",
    "vad_param_work_stage",
    "vad_param_asleep_speech_noise_thres",
    "vad_param_awake_speech_noise_thres",
    "vad_param_asleep_start_point_speech_noise_thres",
    "vad_param_awake_start_point_speech_noise_thres",
    "vad_param_asleep_max_speech_segment_time",
    "vad_param_awake_max_speech_segment_time",
    "vad_param_asleep_front_lookback_time",
    "vad_param_asleep_tail_lookahead_time",
    "vad_param_awake_front_lookback_time",
    "vad_param_awake_tail_lookahead_time",
    "vad_param_asleep_block_size",
    "vad_param_awake_block_size",
    "vad_param_front_timeout_interval",
    "vad_param_tail_timeout_interval",
    "vad_param_is_detect_start",
    "vad_param_is_detect_end",
    "vad_param_is_dictation_mode",
    "vad_param_bp_info",
    "vad_param_end",
    "vad_param_count",
};
// The 25 entries of kKeys less the two markers, giving indexes 0 to 22. An index is also the case
// number in Set, so a new key needs its place in the array, a matching case and a higher count,
// and inserting one midway shifts every case after it.
constexpr int kSettableKeys = 23;

}  // namespace

bool VadImplCfg::Set(const char* key, const char* value) {
  if (key == nullptr || value == nullptr) {
    RZ_LOGW(kTag, "set input param or value illegal");
    return false;
  }
  const std::string k(key);
  const std::string v(value);
  int index = -1;
  // A key that matches nothing, or matches only a marker, leaves index at -1 and falls to the
  // default branch. For example, "vad_param_awake_block_size" gives 16.
  for (int i = 0; i < kSettableKeys; ++i) {
    if (k == kKeys[i]) index = i;
  }
  using deradudo::Convert;
  switch (index) {
    case 0: Convert(v, &start); break;
    case 1: Convert(v, &is_input_debug_enable); break;
    case 2: Convert(v, &is_output_debug_enable); break;
    case 3: debug_path = v; break;
    case 4: work_stage = v; break;
    case 5: Convert(v, &asleep_speech_noise_thres); break;
    case 6: Convert(v, &awake_speech_noise_thres); break;
    case 7: Convert(v, &asleep_start_point_speech_noise_thres); break;
    case 8: Convert(v, &awake_start_point_speech_noise_thres); break;
    case 9: Convert(v, &asleep_max_speech_segment_time); break;
    case 10: Convert(v, &awake_max_speech_segment_time); break;
    case 11: Convert(v, &asleep_front_lookback_time); break;
    case 12: Convert(v, &asleep_tail_lookahead_time); break;
    case 13: Convert(v, &awake_front_lookback_time); break;
    case 14: Convert(v, &awake_tail_lookahead_time); break;
    case 15: Convert(v, &asleep_block_size); break;
    case 16: Convert(v, &awake_block_size); break;
    case 17: Convert(v, &front_timeout_interval); break;
    case 18: Convert(v, &tail_timeout_interval); break;
    case 19: Convert(v, &is_detect_start); break;
    case 20: Convert(v, &is_detect_end); break;
    case 21: Convert(v, &is_dictation_mode); break;
    case 22: bp_info = v; break;
    default: RZ_LOGW(kTag, "unsupported set param: %s, value %s", key, value); return false;
  }
  return true;
}

void VadImplCfg::Load(const std::string& path) {
  // An unreadable path returns without a log, before any field is touched.
  if (!PathIsReadable(path.c_str())) return;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  Json::Value root;
  config_json::ParseOptions options;
  // The root must be an object, because the lookup by member name below is not valid on an array
  // or scalar.
  options.object_only = true;
  config_json::ParseError error;
  if (config_json::ParseText(text.str(), &root, options, &error) != config_json::kJsonParsed) {
    // The reason on a line of its own, at the level of the failure it explains.
    RZ_LOGE(kTag, "wrong json format in %s", path.c_str());
    RZ_LOGE(kTag, "%s: %s", path.c_str(), config_json::ParseResultName(error.code));
    return;
  }
  const Json::Value& vad = root["vad"];
  if (vad.isNull()) {
    RZ_LOGW(kTag, "no %s config in %s", "vad", path.c_str());
    return;
  }
  // Looking up a key in a non-object value is an error in JsonCpp, so this check has to precede
  // the loop.
  if (!vad.isObject()) {
    RZ_LOGW(kTag, "no %s config in %s", "vad", path.c_str());
    return;
  }
  // Walks the known keys rather than the file's members, so an unknown name in the file is passed
  // over silently, while a marker name reaches Set and is refused there.
  for (const char* key : kKeys) {
    const Json::Value& v = vad[key];
    if (v.isNull()) continue;
    // Objects and arrays have no text form: skipped with a warning.
    if (v.isObject() || v.isArray()) {
      RZ_LOGW(kTag, "unsupported set param: %s, value is not a scalar", key);
      continue;
    }
    std::string text_value;
    if (v.isString()) {
      // Taken raw, since the JSON writer would add quotes and awake would be stored with them.
      text_value = v.asString();
    } else {
      Json::StreamWriterBuilder w;
      // Empty indentation keeps the text on one line: the number 4 becomes "4" and true becomes
      // "true", ready for Set.
      w["indentation"] = "";
      text_value = Json::writeString(w, v);
    }
    Set(key, text_value.c_str());
  }
}

}  // namespace redezur
