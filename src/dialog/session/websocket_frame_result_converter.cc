/*
 * Turns one WebSocket frame into one session event, reading service JSON differently for each
 * protocol mode. A text frame is parsed once, its event name is looked up in the mode's table, and
 * then the text and its parsed tree move together into the event. Session and dialog ids seen in
 * Started messages stay in the converter between frames, and in KESTRUM mode a later close frame
 * reports the stored dialog id. Wrong member types are thrown internally and become one
 * convert-fail exception at the text entry point.
 */
#include "dialog/session/websocket_frame_result_converter.h"

#include <json/json.h>

#include <memory>
#include <sstream>
#include <utility>

#include "dialog/session/orv_protocol_mode.h"
#include "runtime/json/json_helpers.h"
#include "runtime/log/log_macros.h"
#include "runtime/util/text_utils.h"
#include "runtime/util/uuid_utils.h"
#include "transport/net/exception_with_string.h"

namespace redezur {
namespace {

constexpr const char* kTag = "SocketFrameResultConverter";
// What a header's local task id adds to a message: the member and a 32-digit id.
constexpr size_t kTextSlack = 64;

// One table row. Lookup scans from the top and the first match wins, so several names may share a
// kind: "TaskFailed", "Error" and "ConversationFailed" all give TaskFailed in the duplex table.
struct NameKind {
  const char* name;
  OrvEventType kind;
};

// Names of modes 1 and 2.
constexpr NameKind kDuplexNames[] = {
    {"TaskFailed", OrvEventType::TaskFailed},
    {"Error", OrvEventType::TaskFailed},
    {"ConversationFailed", OrvEventType::TaskFailed},
    {"Initialized", OrvEventType::Initialized},
    {"Started", OrvEventType::Started},
    {"Stopped", OrvEventType::Stopped},
    {"InboundAudioStarted", OrvEventType::InboundAudioStarted},
    {"InboundAudioReceived", OrvEventType::InboundAudioReceived},
    {"InboundAudioCompleted", OrvEventType::InboundAudioCompleted},
    {"OutboundAudioStart", OrvEventType::OutboundAudioStart},
    {"OutboundAudioCompleted", OrvEventType::OutboundAudioCompleted},
    {"ClientStateUpdated", OrvEventType::DialogStateChanged},
    {"DialogStateChanged", OrvEventType::DialogStateChanged},
    {"RequestAccepted", OrvEventType::RequestAccepted},
    {"RequestDenied", OrvEventType::RequestDenied},
    {"HumanSpeakingEnded", OrvEventType::SpeechEnded},
    {"SpeechEnded", OrvEventType::SpeechEnded},
    {"RespondingStarted", OrvEventType::RespondingStarted},
    {"RespondingEnded", OrvEventType::RespondingEnded},
    {"HumanSpeakingDetail", OrvEventType::SpeechContent},
    {"SpeechContent", OrvEventType::SpeechContent},
    {"RespondingDetail", OrvEventType::RespondingContent},
    {"RespondingContent", OrvEventType::RespondingContent},
    {"NetworkStatus", OrvEventType::NetworkStatus},
};

// Names of mode 3.
constexpr NameKind kKestrumNames[] = {
    {"TaskFailed", OrvEventType::TaskFailed},
    {"Started", OrvEventType::Started},
    {"Stopped", OrvEventType::Stopped},
    {"SpeechStarted", OrvEventType::InboundAudioStarted},
    {"InboundAudioReceived", OrvEventType::InboundAudioReceived},
    {"InboundAudioCompleted", OrvEventType::InboundAudioCompleted},
    {"OutboundAudioStart", OrvEventType::OutboundAudioStart},
    {"OutboundAudioCompleted", OrvEventType::OutboundAudioCompleted},
    {"DialogStateChanged", OrvEventType::DialogStateChanged},
    {"RequestAccepted", OrvEventType::RequestAccepted},
    {"RequestDenied", OrvEventType::RequestDenied},
    {"SpeechEnded", OrvEventType::SpeechEnded},
    {"RespondingStarted", OrvEventType::RespondingStarted},
    {"RespondingEnded", OrvEventType::RespondingEnded},
    {"SpeechContent", OrvEventType::SpeechContent},
    {"RespondingContent", OrvEventType::RespondingContent},
    {"NetworkStatus", OrvEventType::NetworkStatus},
};

// A member of the wrong JSON type; turned into the convert-fail exception.
struct WrongType {};

// Checks the type first because asString would also turn numbers and null into text, and a numeric
// id would then pass as a string.
std::string StringOf(const Json::Value& value) {
  if (!value.isString()) throw WrongType();
  return value.asString();
}

int IntOf(const Json::Value& value) {
  // The range check comes before asInt, which throws for a number that does not fit: 3000000000 is
  // refused here. Null and quoted numbers such as "5" are refused too.
  if (!value.isNumeric() || !value.isConvertibleTo(Json::intValue)) throw WrongType();
  return value.asInt();
}

bool BoolOf(const Json::Value& value) {
  // Numbers count as flags, 0 being false and any other value true. The string "true" and null are
  // refused.
  if (!value.isBool() && !value.isNumeric()) throw WrongType();
  return value.asBool();
}

// Member lookup that refuses containers of the wrong kind instead of asserting.
bool Has(const Json::Value& object, const char* key) {
  // A null container counts as one without the key, so a null payload or output reads as empty. A
  // key whose own value is null still counts as present, and the typed readers then reject it.
  if (object.isNull()) return false;
  if (!object.isObject()) throw WrongType();
  return object.isMember(key);
}

// The event kind of the name held by `value`. A name that is not a string,
// or an empty one, makes the whole text invalid.
int KindOfEventName(const Json::Value& value, int protocol_mode, const std::string& text) {
  std::string name = StringOf(value);
  RZ_LOGD(kTag, "Receive name %s", name.c_str());
  // The two bad cases end with different codes: an empty name leaves with kOrvJsonNameInvalid,
  // while a name that is not a string throws WrongType, which convertResult reports as
  // kOrvJsonInvalid.
  if (name.empty()) {
    RZ_LOGE(kTag, "%s", TextForLog(text).c_str());
    throw util::ExceptionWithString(std::string("name of Json invalid") + " resp=" + text,
                                    kOrvJsonNameInvalid);
  }
  return IWebSocketFrameResultConverter::KindOfName(name, protocol_mode);
}

}  // namespace

IWebSocketFrameResultConverter::IWebSocketFrameResultConverter(const std::string& charset,
                                                               int protocol_mode)
    : charset_(charset), protocol_mode_(protocol_mode) {}

std::unique_ptr<Json::Value> IWebSocketFrameResultConverter::ReadWhole(const std::string& text) {
  auto document = std::make_unique<Json::Value>();
  config_json::ParseOptions whole;
  // Without this, text such as {"a":1} x could be accepted with its tail ignored, and the event
  // would carry a tree that does not cover its whole text.
  whole.fail_if_extra = true;
  if (config_json::ParseText(text, document.get(), whole) != config_json::kJsonParsed) {
    // Null is not an error by itself: convertText falls back to a more lenient read, and a close
    // event simply carries no document.
    return nullptr;
  }
  return document;
}

int IWebSocketFrameResultConverter::KindOfName(const std::string& name, int protocol_mode) {
  // Matching is exact, and the mode changes the answer: "SpeechStarted" is InboundAudioStarted
  // here but OtherMessage in the other modes, while "Initialized" is known only to the others.
  if (protocol_mode == KESTRUM) {
    for (const auto& entry : kKestrumNames) {
      if (name == entry.name) return ToInt(entry.kind);
    }
  } else {
    for (const auto& entry : kDuplexNames) {
      if (name == entry.name) return ToInt(entry.kind);
    }
  }
  return ToInt(OrvEventType::OtherMessage);
}

OrvEvent* IWebSocketFrameResultConverter::convertResult(const util::WebsocketFrame& frame) {
  if (frame.type == util::WebsocketFrame::kBinary) {
    // Binary data under four bytes yields no event, so callers must handle null. Longer data is
    // passed on whole, with status 0.
    if (frame.data.size() < 4) return nullptr;
    return new OrvEvent(frame.data, 0, ToInt(OrvEventType::Binary));
  }
  if (frame.type != util::WebsocketFrame::kText) return nullptr;
  // Room for the local task id the event writes into the header later, in
  // this same buffer.
  std::string text;
  text.reserve(frame.data.size() + kTextSlack);
  // From the bytes themselves: assigning from the vector's iterators would
  // build a temporary string first.
  text.assign(reinterpret_cast<const char*>(frame.data.data()), frame.data.size());
  RZ_LOGI(kTag, "Recv response:%s", TextForLog(text).c_str());
  try {
    // Exceptions that convertText raises with their own code pass through unchanged; only type
    // mismatches and JSON library errors are caught below.
    return convertText(&text);
  } catch (const WrongType&) {
  } catch (const Json::Exception&) {
  }
  // The text can still be quoted here because convertText moves it out only in its return
  // statements, after the member checks that throw WrongType.
  std::ostringstream message;
  message << "line : " << 278 << "convertResult"
          << " "
          << "Json convert fail"
          << " resp=" << text;
  throw util::ExceptionWithString(message.str(), kOrvJsonInvalid);
}

OrvEvent* IWebSocketFrameResultConverter::convertText(std::string* text_in) {
  // This is an alias, not a copy: once *text_in has been moved into an event, it must not be read
  // again.
  const std::string& text = *text_in;
  // Read once: a text that is one JSON document with nothing after it
  // travels with what was read, so that no later step reads it again.
  // Other texts are read as before, and their readers read them again.
  std::unique_ptr<Json::Value> document = ReadWhole(text);
  Json::Value lenient;
  // The second read runs only when the strict one failed. An event made from it carries a null
  // document, since the tree does not stand for the whole text.
  if (document == nullptr && config_json::ParseText(text, &lenient) != config_json::kJsonParsed) {
    throw util::ExceptionWithString("Json reader fail", kOrvJsonReaderFail);
  }
  const Json::Value& root = document != nullptr ? *document : lenient;
  if (!root.isObject() || !root.isMember("header")) {
    std::string error = std::string("Json invalid .. ") + " resp=" + text;
    RZ_LOGE(kTag, "%s", TextForLog(error).c_str());
    throw util::ExceptionWithString(error, kOrvJsonInvalid);
  }
  const Json::Value& header = root["header"];
  int kind = kOrvEventTypeOpen;
  if (protocol_mode_ == KESTRUM) {
    // A failure is announced in the header in this mode, and it takes precedence: once the kind is
    // set here, the event name in the payload is not consulted.
    if (Has(header, "event") && header["event"].isString() &&
        header["event"].asString() == "task-failed") {
      kind = ToInt(OrvEventType::TaskFailed);
    }
  } else {
    if (!Has(header, "name")) {
      throw util::ExceptionWithString(std::string("Json invalid") + " resp=" + text,
                                      kOrvJsonInvalid);
    }
    kind = KindOfEventName(header["name"], protocol_mode_, text);
    // The id is taken only from Started and kept for later calls; a Started without one leaves the
    // earlier value in place.
    if (kind == ToInt(OrvEventType::Started) && Has(header, "session_id")) {
      session_id_ = StringOf(header["session_id"]);
      RZ_LOGD(kTag, "Receive session_id %s", session_id_.c_str());
    }
  }

  if (!root.isMember("payload")) {
    // Without a payload, status and flag stay 0. In KESTRUM mode the kind also remains
    // kOrvEventTypeOpen unless the header reported a failure, because the event name sits in the
    // payload.
    return new OrvEvent(std::move(*text_in), 0, kind, 0, std::move(document));
  }
  const Json::Value& payload = root["payload"];

  if (protocol_mode_ == KESTRUM && kind == kOrvEventTypeOpen) {
    // A missing event name is tolerated as OtherMessage, but an output that is neither null nor an
    // object throws and rejects the message.
    if (!Has(payload, "output") || !Has(payload["output"], "event")) {
      RZ_LOGW(kTag, "%s", (std::string("Json invalid resp=") + TextForLog(text)).c_str());
      kind = ToInt(OrvEventType::OtherMessage);
    } else {
      kind = KindOfEventName(payload["output"]["event"], protocol_mode_, text);
    }
  }

  int status = 0;
  if (Has(payload, "error_code")) status = IntOf(payload["error_code"]);
  // Read second so that it wins when both members are present: error_code 5 with status 0 gives 0.
  if (Has(payload, "status")) status = IntOf(payload["status"]);

  if (kind == ToInt(OrvEventType::Started)) {
    const Json::Value* holder = &payload;
    if (protocol_mode_ == KESTRUM) {
      // The dialog id sits one level deeper in this mode. The null holder skips the lookup when
      // there is no output.
      holder = Has(payload, "output") ? &payload["output"] : nullptr;
    }
    if (holder != nullptr && Has(*holder, "dialog_id")) {
      dialog_id_ = StringOf((*holder)["dialog_id"]);
      RZ_LOGD(kTag, "Receive dialog_id %s", dialog_id_.c_str());
    }
  }

  int flag = 0;
  if (Has(payload, "terminate")) flag = BoolOf(payload["terminate"]) ? 1 : 0;
  // Moving the document hands over the pointer only.
  return new OrvEvent(std::move(*text_in), status, kind, flag, std::move(document));
}

OrvEvent* IWebSocketFrameResultConverter::convertCloseResult(const util::WebsocketFrame& frame) {
  // Other frame types give null, so a caller can tell that nothing was converted.
  if (frame.type != util::WebsocketFrame::kClose) return nullptr;
  std::string reason(frame.data.begin(), frame.data.end());
  RZ_LOGI(kTag, "convert closed resp: %s, with closecode:%d", reason.c_str(), frame.close_code);
  Json::Value root(Json::objectValue);
  if (protocol_mode_ == KESTRUM) {
    Json::Value& header = root["header"];
    // The id is generated locally for each close frame, so it matches no request known to the
    // service.
    header["request_id"] = GenerateUuidText();
    header["status_code"] = frame.close_code;
    header["status_name"] = "Success";
    header["status_message"] = "Success";
    Json::Value& payload = root["payload"];
    // Here status holds the reason text, whereas convertText requires a number under that name.
    // The event is therefore built directly, with the close code as its numeric status: code 1000
    // gives event status 1000.
    payload["status"] = reason;
    payload["closecode"] = frame.close_code;
    payload["output"]["event"] = "Stopped";
    // Left out when no Started message has supplied an id, so readers must not count on the
    // member.
    if (!dialog_id_.empty()) payload["output"]["dialog_id"] = dialog_id_;
  } else {
    root["header"]["name"] = "Stopped";
    Json::Value& payload = root["payload"];
    payload["channelClosed"] = "orv request finished.";
    payload["status"] = reason;
    payload["closecode"] = frame.close_code;
  }
  // The text travels with its own reading, like a service message's.
  std::string text = config_json::WriteCompact(root);
  std::unique_ptr<Json::Value> document = ReadWhole(text);
  return new OrvEvent(std::move(text), frame.close_code, ToInt(OrvEventType::Stopped), 0,
                      std::move(document));
}

}  // namespace redezur
