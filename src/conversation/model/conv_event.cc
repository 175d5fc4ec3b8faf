/*
 * Holds one conversation event, built from a service message, raw audio, a sound level or just a
 * type, and gives its fields to the reader. A message text goes through ParseResponse to
 * LiftFields, which takes the type from the message name and copies ids, status and dialog state
 * into members. WriteLocalTaskId then puts the local task id into the JSON, so that id must be
 * stored before the parsed document is written back. all_response_ and the lifted members describe
 * the same message, and SetDialogStateChanged updates both together. Pointers returned by the text
 * getters point into the event and last only while it lives and the string behind them is
 * unchanged.
 */
#include "redezur/conv_event.h"

#include <json/json.h>

#include <cstring>
#include <utility>

#include "redezur/conv_types.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/data_utils.h"
#include "runtime/util/text_utils.h"

namespace redezur {
namespace {

constexpr const char* kTag = "ConvEvent";
// Used when an audio event is built with a sample rate of 0.
constexpr int kDefaultSampleRate = 16000;

// Returns null for a number without a name; SetDialogStateChanged tests for that before it writes
// the name into the JSON.
const char* DialogStateName(int state) {
  switch (state) {
    case kDialogIdle: return "Idle";
    case kDialogListening: return "Listening";
    case kDialogResponding: return "Responding";
    case kDialogThinking: return "Thinking";
    default: return nullptr;
  }
}

}  // namespace

ConvEvent::ConvEvent() = default;

// Member by member, the name included (assignment keeps its own name).
ConvEvent::ConvEvent(const ConvEvent& other) = default;

// Full copy with the ids replaced. An empty argument keeps the copied id, and a dialog id also
// becomes the session id. The text isn't rewritten, so ids inside the JSON stay as they were.
ConvEvent::ConvEvent(const ConvEvent& other, const std::string& task_id,
                     const std::string& dialog_id)
    : ConvEvent(other) {
  if (!task_id.empty()) task_id_ = task_id;
  if (!dialog_id.empty()) {
    dialog_id_ = dialog_id;
    session_id_ = dialog_id;
  }
}

// Same id rules as the copying form, but strings and audio are moved out of other, which should
// not be read for them afterwards. The list is written by hand: a new member has to be added here
// and in operator=, or it is silently left out.
ConvEvent::ConvEvent(ConvEvent&& other, const std::string& task_id, const std::string& dialog_id)
    : status_code_(other.status_code_),
      all_response_(std::move(other.all_response_)),
      error_message_(std::move(other.error_message_)),
      msg_type_(other.msg_type_),
      sub_msg_type_(other.sub_msg_type_),
      msg_type_name_(std::move(other.msg_type_name_)),
      dialog_state_changed_(other.dialog_state_changed_),
      interruption_policy_(other.interruption_policy_),
      task_id_(std::move(other.task_id_)),
      local_task_id_(std::move(other.local_task_id_)),
      session_id_(std::move(other.session_id_)),
      dialog_id_(std::move(other.dialog_id_)),
      round_id_(std::move(other.round_id_)),
      terminate_(other.terminate_),
      binary_data_(std::move(other.binary_data_)),
      sound_db_(other.sound_db_),
      sound_level_(other.sound_level_),
      sample_rate_(other.sample_rate_),
      channel_select_(other.channel_select_),
      network_event_(other.network_event_),
      network_latency_(other.network_latency_) {
  if (!task_id.empty()) task_id_ = task_id;
  if (!dialog_id.empty()) {
    dialog_id_ = dialog_id;
    session_id_ = dialog_id;
  }
}

// Copies an event without duplicating its two large buffers. They are swapped out first, so the
// copy constructor sees them empty, and then swapped into the new event. other keeps its remaining
// fields but ends with no text and no audio. The caller owns the returned object and must delete
// it.
ConvEvent* ConvEvent::NewTakingContents(ConvEvent* other) {
  std::string text;
  text.swap(other->all_response_);
  std::vector<uint8_t> bytes;
  bytes.swap(other->binary_data_);
  ConvEvent* copy = new ConvEvent(*other);
  copy->all_response_.swap(text);
  copy->binary_data_.swap(bytes);
  return copy;
}

ConvEvent::ConvEvent(const std::string& text) : ConvEvent(text, std::string(), std::string()) {}

// Builds an event from a message text. task_id is only a starting value: a non-empty
// header.task_id in the text replaces it.
ConvEvent::ConvEvent(const std::string& text, const std::string& task_id,
                     const std::string& local_task_id)
    : all_response_(text), task_id_(task_id) {
  if (!local_task_id.empty()) local_task_id_ = local_task_id;
  Json::Value root;
  // If the text is not a JSON object, the event keeps it unchanged and no field is lifted.
  if (ParseResponse(&root)) WriteLocalTaskId(&root);
}

// For a caller that has already parsed text: document must be non-null and match it, as the text
// isn't parsed again here. document is changed too, since the local task id is written into its
// header.
ConvEvent::ConvEvent(std::string&& text, Json::Value* document, std::string&& task_id,
                     std::string&& local_task_id)
    : all_response_(std::move(text)),
      task_id_(std::move(task_id)),
      local_task_id_(std::move(local_task_id)) {
  LiftFields(*document);
  WriteLocalTaskId(document);
}

ConvEvent::ConvEvent(const std::string& text, const std::string& error_text, int status_code)
    : ConvEvent(text, error_text, status_code, false, std::string()) {}

// Builds an event from what may be a service message or a plain failure text. If text parses, its
// own fields decide the type and the status, and error_text and status_code are not used.
// terminate holds unless the payload has its own value.
ConvEvent::ConvEvent(const std::string& text, const std::string& error_text, int status_code,
                     bool terminate, const std::string& local_task_id)
    : all_response_(text), terminate_(terminate) {
  if (!local_task_id.empty()) local_task_id_ = local_task_id;
  Json::Value root;
  if (ParseResponse(&root)) {
    WriteLocalTaskId(&root);
    return;
  }
  // Text that isn't a JSON object becomes a failure. With text "timeout", an empty error_text and
  // status 504, the message is "timeout" and the status 504. A status of 0 leaves the default in
  // place.
  msg_type_ = kConversationFailed;
  error_message_ = error_text.empty() ? text : error_text;
  if (status_code != 0) status_code_ = status_code;
}

ConvEvent::ConvEvent(ConvEventType type) : msg_type_(type), sub_msg_type_(type) {}

ConvEvent::ConvEvent(ConvEventType type, const std::string& task_id, const std::string& dialog_id,
                     const std::string& local_task_id)
    : msg_type_(type), sub_msg_type_(type), task_id_(task_id) {
  if (!dialog_id.empty()) {
    dialog_id_ = dialog_id;
    session_id_ = dialog_id;
  }
  if (!local_task_id.empty()) local_task_id_ = local_task_id;
}

// Builds an audio event that may carry a text. The type is set to kBinary before parsing because
// ParseResponse accepts an empty or malformed text only for that type.
ConvEvent::ConvEvent(std::vector<uint8_t>&& data, const std::string& text,
                     const std::string& local_task_id)
    : all_response_(text),
      msg_type_(kBinary),
      sub_msg_type_(kBinary),
      binary_data_(std::move(data)) {
  if (!local_task_id.empty()) local_task_id_ = local_task_id;
  Json::Value root;
  // A text that does parse can replace kBinary as the type, because LiftFields sets the type from
  // the message name.
  if (ParseResponse(&root)) WriteLocalTaskId(&root);
}

// Builds an audio event without a text. The sub type is kUserBinary for user audio and kBinary for
// every other type passed in.
ConvEvent::ConvEvent(std::vector<uint8_t>&& data, ConvEventType type, int sample_rate,
                     int channel_select)
    : msg_type_(type),
      sub_msg_type_(type == kUserBinary ? kUserBinary : kBinary),
      binary_data_(std::move(data)),
      sample_rate_(sample_rate == 0 ? kDefaultSampleRate : sample_rate),
      channel_select_(channel_select) {
  // Runs in the body because it reads binary_data_, which the initializer list has filled by then.
  // Other audio types keep the default level.
  if (type == kUserBinary) ComputeUserBinaryLevel();
}

ConvEvent::ConvEvent(int sound_level, const std::string& dialog_id, float sound_db)
    : msg_type_(kSoundLevel),
      sub_msg_type_(kSoundLevel),
      sound_db_(sound_db),
      sound_level_(sound_level) {
  if (!dialog_id.empty()) {
    dialog_id_ = dialog_id;
    session_id_ = dialog_id;
  }
}

ConvEvent::~ConvEvent() = default;

// msg_type_name_ is left out, so a pointer obtained earlier from GetMsgTypeString on this event is
// not disturbed by the assignment.
ConvEvent& ConvEvent::operator=(const ConvEvent& other) {
  if (this == &other) return *this;
  status_code_ = other.status_code_;
  all_response_ = other.all_response_;
  error_message_ = other.error_message_;
  msg_type_ = other.msg_type_;
  sub_msg_type_ = other.sub_msg_type_;
  dialog_state_changed_ = other.dialog_state_changed_;
  interruption_policy_ = other.interruption_policy_;
  task_id_ = other.task_id_;
  local_task_id_ = other.local_task_id_;
  session_id_ = other.session_id_;
  dialog_id_ = other.dialog_id_;
  round_id_ = other.round_id_;
  terminate_ = other.terminate_;
  binary_data_ = other.binary_data_;
  sound_db_ = other.sound_db_;
  sound_level_ = other.sound_level_;
  sample_rate_ = other.sample_rate_;
  channel_select_ = other.channel_select_;
  network_event_ = other.network_event_;
  network_latency_ = other.network_latency_;
  return *this;
}

// Sets both types from a message name. "Stop" gives kRTCMessage with sub type kStop, while
// "Stopped" gives kConversationCompleted for both. An unknown name gives kOtherMessage; an empty
// one is logged and changes nothing.
void ConvEvent::ApplyName(const std::string& name) {
  if (name.empty()) {
    RZ_LOGE(kTag, "get invalid name %s !!!", name.c_str());
    return;
  }
  ConvEventType sub_type = kOtherMessage;
  msg_type_ = TypeOfName(name, &sub_type);
  sub_msg_type_ = sub_type;
  if (msg_type_ == kRTCMessage && sub_type != kRTCMessage) {
    RZ_LOGD(kTag, "Current sub_msg_type is %s", GetMsgTypeString(sub_type));
  }
}

// Parses all_response_ into root and lifts its fields. True does not promise a filled root: a
// binary event passes with an empty or unreadable text, and WriteLocalTaskId therefore checks root
// again.
bool ConvEvent::ParseResponse(Json::Value* root) {
  // Audio frames from the service usually come without a text.
  if (msg_type_ == kBinary && all_response_.empty()) return true;
  if (!config_json::ParseObject(all_response_, root, nullptr)) {
    if (msg_type_ == kBinary) return true;
    // Credentials are masked before the text reaches the log; keep that step when changing this
    // message.
    RZ_LOGE(kTag, "Parsing(type:%s) invalid response: %s", GetMsgTypeString(-1),
            TextForLog(config_json::MaskCredentialsInText(all_response_)).c_str());
    return false;
  }
  LiftFields(*root);
  return true;
}

// Copies fields from a parsed message into members. It accepts several message layouts, so one
// value may be looked up in the header, the payload, payload.output or payload.input. Most missing
// fields leave the member as it was.
void ConvEvent::LiftFields(const Json::Value& root) {
  using config_json::FindObject;
  using config_json::GetBool;
  using config_json::GetInt;
  using config_json::GetString;

  // Stands in for a missing object, so the lookups below can run without a null check at each one.
  static const Json::Value kNull;
  const Json::Value* header = FindObject(root, "header");
  const Json::Value* payload = FindObject(root, "payload");
  const Json::Value* output = payload != nullptr ? FindObject(*payload, "output") : nullptr;
  const Json::Value* input = payload != nullptr ? FindObject(*payload, "input") : nullptr;
  const Json::Value& header_value = header != nullptr ? *header : kNull;
  const Json::Value& payload_value = payload != nullptr ? *payload : kNull;
  const Json::Value& output_value = output != nullptr ? *output : kNull;
  const Json::Value& input_value = input != nullptr ? *input : kNull;

  // The message name: header.name, a failed mode-3 task, the mode-3 output
  // event, then the directive of a command text.
  std::string name;
  // Tells whether ApplyName has already handled the current name, so that it doesn't run twice.
  bool applied = false;
  if (GetString(header_value, "name", &name)) {
    ApplyName(name);
    applied = true;
  }
  std::string text;
  // A failed task is recognized by its header event and given the name "TaskFailed", which maps to
  // kConversationFailed. Setting name also skips the output event and directive lookups below; the
  // final step then applies it.
  if (name.empty() && GetString(header_value, "event", &text) && text == "task-failed") {
    name = "TaskFailed";
    applied = false;
  }
  if (name.empty() && GetString(output_value, "event", &name)) {
    ApplyName(name);
    applied = true;
  }
  if (name.empty() && GetString(input_value, "directive", &name)) {
    ApplyName(name);
    applied = true;
  }
  if (name.empty()) {
    // Without a name only the main type changes; sub_msg_type_ keeps its value.
    msg_type_ = kOtherMessage;
  } else if (!applied) {
    ApplyName(name);
  }

  std::string dialog_id;
  // The first non-empty id wins, in the order header.dialog_id, header.dialogId, output.dialog_id,
  // input.dialog_id. An empty string counts as missing.
  if (!GetString(header_value, "dialog_id", &dialog_id) || dialog_id.empty()) {
    if (!GetString(header_value, "dialogId", &dialog_id)) dialog_id.clear();
  }
  if (dialog_id.empty()) {
    if (!GetString(output_value, "dialog_id", &dialog_id) || dialog_id.empty()) {
      if (!GetString(input_value, "dialog_id", &dialog_id)) dialog_id.clear();
    }
  }
  if (!dialog_id.empty()) dialog_id_ = dialog_id;
  if (GetString(header_value, "session_id", &text) && !text.empty()) session_id_ = text;
  if (GetString(header_value, "task_id", &text) && !text.empty()) task_id_ = text;
  // Unlike the ids above, an empty round_id is accepted and clears the stored one.
  if (GetString(output_value, "round_id", &text)) round_id_ = text;

  // All that follows needs the payload.
  if (payload == nullptr) return;
  int number = 0;
  if (GetInt(payload_value, "error_code", &number)) status_code_ = number;
  if (GetString(payload_value, "error_message", &text)) error_message_ = text;
  bool flag = false;
  if (GetBool(payload_value, "terminate", &flag)) terminate_ = flag;
  // Comes after the lookup above and so overrides it; a string found here is taken even when
  // empty.
  if (GetString(payload_value, "dialog_id", &text)) dialog_id_ = text;
  // A latency of 35 stores 35 and sets network_event_ to 1. A negative or missing one leaves both
  // members alone.
  if (msg_type_ == kNetworkStatus && GetInt(payload_value, "latency", &number) && number >= 0) {
    network_latency_ = number;
    network_event_ = 1;
  }
  if (msg_type_ == kDialogStateChanged) {
    std::string state;
    // output.state is tried only when the payload itself has no state.
    if (!GetString(payload_value, "state", &state) && !GetString(output_value, "state", &state)) {
      RZ_LOGE(kTag, "Cannot get dialog state when DialogStateChanged.");
    } else if (state == "Listening") {
      dialog_state_changed_ = 1;
    } else if (state == "Responding") {
      dialog_state_changed_ = 2;
    } else if (state == "Thinking") {
      dialog_state_changed_ = 3;
    } else if (state == "Idle") {
      // Idle is not stored: dialog_state_changed_ keeps its earlier value.
      RZ_LOGW(kTag, "Ignore dialog state %s, maybe cancel this speech.", state.c_str());
    } else {
      RZ_LOGE(kTag, "Get invalid dialog state %s", state.c_str());
    }
    std::string policy;
    // A policy other than these three leaves interruption_policy_ unchanged.
    if (GetString(payload_value, "interruption_policy", &policy)) {
      if (policy == "Accept") {
        interruption_policy_ = 1;
      } else if (policy == "Deny") {
        interruption_policy_ = 2;
      } else if (policy == "Ask") {
        interruption_policy_ = 3;
      }
    }
  }
}

// Adds local_task_id to the header and writes the document back as all_response_. Without a local
// id or a header object the text stays exactly as received; otherwise it is written again in
// compact form, so its spacing may change.
void ConvEvent::WriteLocalTaskId(Json::Value* root) {
  if (local_task_id_.empty() || !root->isObject()) return;
  // isMember comes first because operator[] on a non-const Json::Value would insert a missing
  // header.
  Json::Value* header = root->isMember("header") ? &(*root)["header"] : nullptr;
  if (header == nullptr || !header->isObject()) return;
  (*header)["local_task_id"] = local_task_id_;
  // The text is no longer needed once read: its buffer takes the new one.
  config_json::WriteCompactTo(*root, &all_response_);
}

void ConvEvent::ComputeUserBinaryLevel() {
  // Two interleaved 16-bit channels: the level is that of the second one.
  const size_t frames = binary_data_.size() / 4;
  // Refuses empty audio and a sample without its partner: 10 bytes give 2 frames, so 4 samples
  // against 5, and no level is computed.
  if (frames == 0 || frames * 2 != binary_data_.size() / 2) return;
  std::vector<short> samples(frames);
  for (size_t i = 0; i < frames; ++i) {
    // Each frame takes 4 bytes and the second channel starts at offset 2, so frame 1 is read from
    // bytes 6 and 7. memcpy avoids reading a short through a byte pointer.
    memcpy(&samples[i], &binary_data_[i * 4 + 2], sizeof(short));
  }
  int level = 0;
  float decibels = 0.0f;
  // frames * 2 is the size of samples in bytes, not its number of elements.
  DataUtils::CalSoundLevelInDB(samples.data(), static_cast<int>(frames * 2), &level, &decibels);
  sound_level_ = level;
  sound_db_ = decibels;
}

// Adds a cause to a failed event without overwriting what it already has. An event with status 0
// and message "busy" takes the given status and keeps "busy".
void ConvEvent::FillFailureCause(int status_code, const std::string& error_message) {
  if (msg_type_ != kConversationFailed) return;
  if (status_code_ == 0) status_code_ = status_code;
  if (error_message_.empty()) error_message_ = error_message;
}

int ConvEvent::GetStatusCode() const { return status_code_; }
const char* ConvEvent::GetAllResponse() const { return all_response_.c_str(); }
// Replaces the text only: fields lifted earlier are not read again. Null is stored as an empty
// string.
void ConvEvent::UpdateAllResponse(const char* text) { all_response_ = text != nullptr ? text : ""; }
// A message may be stored for other types too, since LiftFields takes it from any payload, but it
// is shown only for a failure.
const char* ConvEvent::GetErrorMessage() const {
  return msg_type_ == kConversationFailed ? error_message_.c_str() : "";
}
ConvEvent::ConvEventType ConvEvent::GetMsgType() const { return msg_type_; }
// Leaves the sub type alone, so the two may differ afterwards.
void ConvEvent::SetMsgType(ConvEventType type) { msg_type_ = type; }
ConvEvent::ConvEventType ConvEvent::GetSubMsgType() const { return sub_msg_type_; }
int ConvEvent::GetDialogStateChanged() const { return dialog_state_changed_; }
int ConvEvent::GetInterruptionPolicy() const { return interruption_policy_; }
bool ConvEvent::GetTerminate() const { return terminate_; }
const char* ConvEvent::GetTaskId() const { return task_id_.c_str(); }
const char* ConvEvent::GetSessionId() const { return session_id_.c_str(); }
const char* ConvEvent::GetDialogId() const { return dialog_id_.c_str(); }
const char* ConvEvent::GetRoundId() const { return round_id_.c_str(); }
// Returns a copy of the audio; GetBinaryDataInChar reads it in place.
std::vector<uint8_t> ConvEvent::GetBinaryData() const { return binary_data_; }
// The bytes have no terminating zero, so use them with GetBinaryDataSize. Null means there is no
// audio.
const char* ConvEvent::GetBinaryDataInChar() const {
  return binary_data_.empty() ? nullptr : reinterpret_cast<const char*>(binary_data_.data());
}
int ConvEvent::GetBinaryDataSize() const { return static_cast<int>(binary_data_.size()); }
float ConvEvent::GetSoundDb() const { return sound_db_; }
int ConvEvent::GetSoundLevel() const { return sound_level_; }
int ConvEvent::GetSampleRate() const { return sample_rate_; }
int ConvEvent::GetChannelSelect() const { return channel_select_; }
int ConvEvent::GetNetworkEvent() const { return network_event_; }
int ConvEvent::GetNetworkLatency() const { return network_latency_; }

void ConvEvent::SetDialogStateChanged(int dialog_state) {
  SetDialogStateChanged(dialog_state, nullptr);
}

// Changes the dialog state in the member and in the JSON text. reading may be an already parsed
// document of this event, which is then modified in place; with null the stored text is parsed
// here. Each early return leaves member, text and document unchanged.
void ConvEvent::SetDialogStateChanged(int dialog_state, Json::Value* reading) {
  if (msg_type_ != kDialogStateChanged || dialog_state == dialog_state_changed_) {
    RZ_LOGW(kTag, "current msg_type:%d, ori dialog state %d, new %d", msg_type_,
            dialog_state_changed_, dialog_state);
    return;
  }
  Json::Value own;
  const bool read = reading != nullptr ? reading->isObject()
                                       : !all_response_.empty() &&
                                             config_json::ParseObject(all_response_, &own, nullptr);
  Json::Value& root = reading != nullptr ? *reading : own;
  // Checked before root["payload"] is used, because operator[] would create the key if it were
  // missing.
  if (!read || config_json::FindObject(root, "payload") == nullptr) {
    RZ_LOGW(kTag, "cannot find payload obj in root");
    return;
  }
  Json::Value& payload = root["payload"];
  const Json::Value* output = config_json::FindObject(payload, "output");
  // The state sits where it was read from: payload.state (protocol modes 1
  // and 2) or payload.output.state (mode 3).
  Json::Value* holder = nullptr;
  if (config_json::FindMember(payload, "state") != nullptr) {
    holder = &payload;
  } else if (output != nullptr && config_json::FindMember(*output, "state") != nullptr) {
    holder = &payload["output"];
  }
  if (holder == nullptr) {
    RZ_LOGW(kTag, "cannot find state obj in payload");
    return;
  }
  const int old_state = dialog_state_changed_;
  if (const char* name = DialogStateName(dialog_state)) (*holder)["state"] = name;
  // Done once the state is in place, so the text getter returns the new state.
  config_json::WriteCompactTo(root, &all_response_);
  RZ_LOGD(kTag, "change dialog state from %d to %d, new response:%s", old_state, dialog_state,
          config_json::WriteCompactForLog(root).c_str());
  dialog_state_changed_ = dialog_state;
}

}  // namespace redezur
