/*
 * Converts keyword lists between JSON text and KeywordParams records, and updates existing records
 * from such a text. Loading and updating both go through ApplyKeywordKeys, so they accept the same
 * keys and derive the same values. That function reports bad values by throwing; the list
 * functions turn this into a status code. Nothing is rolled back on failure, so records handled
 * earlier, and the fields of an updated record set before the error, keep their new values.
 */
#include "common/engine_core/kwsr/decoder/keyword_list.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "common/engine_core/base/engine_log.h"
#include "common/engine_core/base/text_split.h"
#include "runtime/json/json_helpers.h"

namespace deradudo {
namespace {

// Lists arrive as one text and may be split at any of these characters, so "0.1|0.2" and "0.1,0.2"
// both give two numbers. JoinFloats writes the first of them, which keeps its output readable
// here.
constexpr char kListSeparators[] = "|&,\t";

// A null value counts as absent, so it cannot be used to reset a field.
bool Has(const Json::Value& entry, const char* key) {
  return entry.isMember(key) && !entry[key].isNull();
}

// Like the other Read helpers, leaves *out alone when the key is absent: a new record keeps its
// default and an updated one its former value. A value that cannot be converted makes the JSON
// library throw.
void ReadFloat(const Json::Value& entry, const char* key, float* out) {
  if (Has(entry, key)) *out = entry[key].asFloat();
}

void ReadBool(const Json::Value& entry, const char* key, bool* out) {
  if (Has(entry, key)) *out = entry[key].asBool();
}

void ReadText(const Json::Value& entry, const char* key, std::string* out) {
  if (Has(entry, key)) *out = entry[key].asString();
}

// Pieces that are not numbers leave their elements at 0, as the splitter
// stops filling there; the entry is still accepted.
void ReadList(const Json::Value& entry, const char* key, std::vector<float>* out) {
  if (Has(entry, key)) SplitStringToFloats(entry[key].asString(), kListSeparators, true, out);
}

// Six decimals are kept, so {0.5, 1} becomes "0.500000|1.000000" and anything finer is rounded
// away. The buffer holds even the largest float, which needs fewer than 50 characters in this
// format.
std::string JoinFloats(const std::vector<float>& values) {
  std::string out;
  char piece[64];
  for (size_t i = 0; i < values.size(); ++i) {
    std::snprintf(piece, sizeof(piece), "%f", values[i]);
    if (i > 0) out += "|";
    out += piece;
  }
  return out;
}

}  // namespace

// Blanks inside the text go as well, so "ni hao" and "nihao" compare as equal once stripped.
std::string StripWhitespace(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out += c;
  }
  return out;
}

// The order of the transmit keys matters: the vectors are read first, then the level is limited by
// the first vector's size, then the single transmit thresholds are picked from the vectors. A
// throw midway leaves the fields already read in place.
void ApplyKeywordKeys(const Json::Value& entry, KeywordParams* k, bool print_type) {
  ReadFloat(entry, "lm_boost", &k->lm_boost);
  ReadFloat(entry, "am_boost", &k->am_boost);
  ReadFloat(entry, "threshold1", &k->threshold1);
  ReadFloat(entry, "threshold1_beam", &k->threshold1_beam);
  ReadList(entry, "vec_threshold1_transmit", &k->vec_threshold1_transmit);
  ReadFloat(entry, "threshold2", &k->threshold2);
  ReadFloat(entry, "threshold2_beam", &k->threshold2_beam);
  if (Has(entry, "vec_threshold2_transmit")) {
    ReadList(entry, "vec_threshold2_transmit", &k->vec_threshold2_transmit);
    // The lengths are compared only when the entry brings a second vector, and against the first
    // vector as it stands by then, whether from this entry or from before. The exception has no
    // text, so the callers' log line ends after its prefix.
    if (k->vec_threshold2_transmit.size() != k->vec_threshold1_transmit.size()) {
      throw std::runtime_error("");
    }
  }
  if (Has(entry, "transmit_level")) {
    const int level = entry["transmit_level"].asInt();
    const int top = static_cast<int>(k->vec_threshold1_transmit.size()) - 1;
    // Limits the level to the vector's indexes: with three values, 5 becomes 2 and -1 becomes 0.
    // Without a vector, top is -1 and the level is 0.
    k->transmit_level = top < 0 ? 0 : std::max(0, std::min(level, top));
  }
  // Runs even if the entry names no transmit key, so the single thresholds are picked again from
  // the vectors already stored.
  if (!k->vec_threshold1_transmit.empty()) {
    const size_t level = static_cast<size_t>(k->transmit_level);
    k->threshold1_transmit = k->vec_threshold1_transmit[level];
    // Without a second vector the derived second threshold keeps its default.
    if (level < k->vec_threshold2_transmit.size()) {
      k->threshold2_transmit = k->vec_threshold2_transmit[level];
    }
  }
  ReadFloat(entry, "endtime_offset", &k->endtime_offset);
  ReadFloat(entry, "amscore_thres", &k->amscore_thres);
  ReadFloat(entry, "amscore_avg_thres", &k->amscore_avg_thres);
  ReadText(entry, "cc_name", &k->cc_name);
  ReadText(entry, "pinyin", &k->pinyin);
  ReadBool(entry, "is_main", &k->is_main);
  ReadBool(entry, "enable_dynamic_thresh", &k->enable_dynamic_thresh);
  ReadFloat(entry, "subseg_threshold", &k->subseg_threshold);
  ReadFloat(entry, "subseg_threshold_beam", &k->subseg_threshold_beam);
  ReadFloat(entry, "min_dur", &k->min_dur);
  ReadFloat(entry, "min_dur_beam", &k->min_dur_beam);
  ReadFloat(entry, "max_dur", &k->max_dur);
  ReadList(entry, "each_subseg_min_dur", &k->each_subseg_min_dur);
  ReadList(entry, "each_subseg_max_dur", &k->each_subseg_max_dur);
  ReadList(entry, "each_subseg_threshold", &k->each_subseg_threshold);
  if (Has(entry, "type")) {
    k->type = entry["type"].asString();
    // Only loading a new record logs the type; by then ReadEntry has set the name that is printed.
    if (print_type) {
      DERADUDO_LOG_FROM("Debug", "ParseKeywordList")
          << "keyword: " << k->name << ", type " << k->type;
    }
  }
  ReadBool(entry, "activation", &k->activation);
  ReadBool(entry, "self_define", &k->self_define);
  ReadFloat(entry, "high_threshold", &k->high_threshold);
}

namespace {

// Keeps a skippable entry apart from a failing one: ReadJson passes over kRejected but stops at
// kBadValue, while ReadJsonKeyword reports both with the same code.
enum class EntryResult { kAccepted, kRejected, kBadValue };

EntryResult ReadEntry(const Json::Value& entry, KeywordParams* keyword) {
  try {
    // The object test comes first because looking up a key in a number or text would throw and
    // count as a bad value rather than a rejected entry.
    if (!entry.isObject() || !Has(entry, "name")) {
      DERADUDO_LOG_FROM("Warning", "ReadJson") << "wrong keyword format";
      return EntryResult::kRejected;
    }
    keyword->name = entry["name"].asString();
    // Stripping serves only this test; the name is stored with its blanks.
    if (StripWhitespace(keyword->name).empty()) {
      DERADUDO_LOG_FROM("Warning", "ReadJson") << "bad keyword string found";
      return EntryResult::kRejected;
    }
    ApplyKeywordKeys(entry, keyword, true);
  } catch (const std::exception& e) {
    // A value of the wrong type, or transmit vectors of different lengths.
    DERADUDO_LOG_FROM("Warning", "ReadJson") << "bad keyword entry: " << e.what();
    return EntryResult::kBadValue;
  }
  return EntryResult::kAccepted;
}

}  // namespace

int ReadJsonKeyword(const Json::Value& entry, KeywordParams* keyword) {
  return ReadEntry(entry, keyword) == EntryResult::kAccepted ? kKwsrOk : kKwsrBadKeywordJson;
}

int ReadJson(const char* text, std::vector<KeywordParams>* keywords) {
  // Must come before the length is taken, which reads through the pointer.
  if (text == nullptr) return kKwsrBadKeywordJson;
  Json::Value root;
  const size_t length = std::char_traits<char>::length(text);
  if (redezur::config_json::ParseText(text, length, &root) != redezur::config_json::kJsonParsed) {
    DERADUDO_LOG_FROM("Warning", "ReadJson") << "Failed parsing keyword/filler Json";
    return kKwsrBadKeywordJson;
  }
  if (!root.isObject() || !Has(root, "word_list") || !root["word_list"].isArray()) {
    DERADUDO_LOG_FROM("Warning", "ReadJson") << "Expecting a list in keyword/filler Json";
    return kKwsrBadKeywordJson;
  }
  for (const Json::Value& entry : root["word_list"]) {
    // A fresh record per entry stops values of one keyword from carrying over into the next.
    KeywordParams keyword;
    const EntryResult result = ReadEntry(entry, &keyword);
    // A value that does not convert fails the whole list, as a load that
    // raised would; entries read before it stay.
    if (result == EntryResult::kBadValue) return kKwsrBadKeywordJson;
    if (result == EntryResult::kAccepted) keywords->push_back(keyword);
  }
  return kKwsrOk;
}

// Each entry is applied to every keyword whose stripped name matches, so duplicates are all
// updated and a later entry overrides an earlier one. An entry that matches nothing is passed over
// silently. Unlike ReadJson, an entry without a name ends the whole call instead of being skipped.
int ResetKeywordListParams(const std::string& json, std::vector<KeywordParams>* keywords) {
  Json::Value root;
  if (redezur::config_json::ParseText(json, &root) != redezur::config_json::kJsonParsed) {
    DERADUDO_LOG_FROM("Warning", "ResetKeywordListParams") << "Failed parsing keyword/filler Json";
    return kKwsrBadKeywordJson;
  }
  if (!root.isObject() || !Has(root, "word_list") || !root["word_list"].isArray()) {
    DERADUDO_LOG_FROM("Warning", "ResetKeywordListParams")
        << "Expecting a list in keyword/filler Json " << json;
    return kKwsrBadKeywordJson;
  }
  try {
    for (const Json::Value& entry : root["word_list"]) {
      if (!entry.isObject() || !Has(entry, "name")) {
        DERADUDO_LOG_FROM("Warning", "ResetKeywordListParams") << "wrong keyword format";
        return kKwsrBadKeywordJson;
      }
      const std::string name = entry["name"].asString();
      const std::string stripped = StripWhitespace(name);
      for (KeywordParams& keyword : *keywords) {
        const std::string own = StripWhitespace(keyword.name);
        if (own != stripped) continue;
        DERADUDO_LOG_FROM("Verbose", "ResetKeywordListParams")
            << "set keywords name: " << name << " compare " << stripped << " with " << own;
        ApplyKeywordKeys(entry, &keyword, false);
      }
    }
  } catch (const std::exception& e) {
    DERADUDO_LOG_FROM("Warning", "ResetKeywordListParams") << "bad keyword entry: " << e.what();
    return kKwsrBadKeywordJson;
  }
  return kKwsrOk;
}

// The id, the two transmit vectors, the transmit level and the thresholds picked from them are not
// written, so a list read back from this text has their defaults. The plain floats are widened to
// double, which holds each of them exactly, but the subsegment lists go through JoinFloats and are
// rounded.
std::string KeywordVecToJson(const std::vector<KeywordParams>& keywords) {
  Json::Value root;
  // Set to an array up front so that an empty list is written as [] and not as null, which
  // ReadJson would refuse.
  root["word_list"] = Json::Value(Json::arrayValue);
  for (size_t i = 0; i < keywords.size(); ++i) {
    const KeywordParams& k = keywords[i];
    Json::Value o;
    o["name"] = k.name;
    o["is_main"] = k.is_main;
    o["lm_boost"] = static_cast<double>(k.lm_boost);
    o["am_boost"] = static_cast<double>(k.am_boost);
    o["threshold1"] = static_cast<double>(k.threshold1);
    o["threshold1_beam"] = static_cast<double>(k.threshold1_beam);
    o["enable_dynamic_thresh"] = k.enable_dynamic_thresh;
    o["amscore_thres"] = static_cast<double>(k.amscore_thres);
    o["amscore_avg_thres"] = static_cast<double>(k.amscore_avg_thres);
    o["cc_name"] = k.cc_name;
    o["pinyin"] = k.pinyin;
    o["threshold2"] = static_cast<double>(k.threshold2);
    o["threshold2_beam"] = static_cast<double>(k.threshold2_beam);
    o["subseg_threshold"] = static_cast<double>(k.subseg_threshold);
    o["subseg_threshold_beam"] = static_cast<double>(k.subseg_threshold_beam);
    o["endtime_offset"] = static_cast<double>(k.endtime_offset);
    o["each_subseg_threshold"] = JoinFloats(k.each_subseg_threshold);
    o["each_subseg_min_dur"] = JoinFloats(k.each_subseg_min_dur);
    o["each_subseg_max_dur"] = JoinFloats(k.each_subseg_max_dur);
    o["min_dur"] = static_cast<double>(k.min_dur);
    o["min_dur_beam"] = static_cast<double>(k.min_dur_beam);
    o["max_dur"] = static_cast<double>(k.max_dur);
    o["type"] = k.type;
    o["activation"] = k.activation;
    o["high_threshold"] = static_cast<double>(k.high_threshold);
    o["self_define"] = k.self_define;
    root["word_list"][static_cast<Json::ArrayIndex>(i)] = o;
  }
  Json::StreamWriterBuilder builder;
  // Without indentation the writer puts everything on one line.
  builder["indentation"] = "";
  const std::string text = Json::writeString(builder, root);
  DERADUDO_LOG_FROM("Verbose", "KeywordVecToJson")
      << "kws_engine: keywords size = " << keywords.size() << " info = " << text;
  return text;
}

}  // namespace deradudo
