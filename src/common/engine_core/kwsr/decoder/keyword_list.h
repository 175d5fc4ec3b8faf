#ifndef REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KEYWORD_LIST_H
#define REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KEYWORD_LIST_H

#include <json/value.h>

#include <string>
#include <vector>

#include "common/engine_core/kwsr/decoder/keyword_params.h"
#include "common/engine_core/kwsr/decoder/kwsr_status_code.h"

namespace deradudo {

// Appends one record per accepted entry of {"word_list": [...]} to
// *keywords. Entries without a usable name are logged and skipped. 0, or 2
// for a null or unparsable text, a missing list, or an entry with a value
// that does not convert (reading stops there; entries read before it stay).
int ReadJson(const char* text, std::vector<KeywordParams>* keywords);

// Fills *keyword (holding the defaults) from one entry. 0, or 2 when the
// entry has no usable name or a value of the wrong type.
int ReadJsonKeyword(const Json::Value& entry, KeywordParams* keyword);

// Applies the keys of one entry other than "name" to *keyword. Raises the
// JSON library's exceptions and std::runtime_error for transmit vectors of
// different lengths; ReadJsonKeyword and the graph catch them.
void ApplyKeywordKeys(const Json::Value& entry, KeywordParams* keyword, bool print_type);

// Applies the entries of a keyword-list text to the keywords of the same
// name (blanks ignored), never renaming them. 0, or 2 for a text that is not
// a list, an entry without a name, or a value of the wrong type (entries
// applied before it stay).
int ResetKeywordListParams(const std::string& json, std::vector<KeywordParams>* keywords);

// Compact {"word_list": [...]} text of the records.
std::string KeywordVecToJson(const std::vector<KeywordParams>& keywords);

// The text without blanks, tabs, line feeds, carriage returns, form feeds
// and vertical tabs.
std::string StripWhitespace(const std::string& text);

}  // namespace deradudo

#endif  // REDEZUR_COMMON_ENGINE_CORE_KWSR_DECODER_KEYWORD_LIST_H
