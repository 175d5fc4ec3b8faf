// What the WebSocket protocol makes of each received message: the event
// read once on the receive thread is the event the text read twice gave
// (the converter, then the event's own parse), getter for getter, in the
// text the host receives and in the lines logged while it is made.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialog/session/orv_event.h"
#include "dialog/session/orv_session_base.h"
#include "dialog/session/websocket_frame_result_converter.h"
#include "engine/protocol/ws_interaction_protocol.h"
#include "redezur/conv_event.h"
#include "runtime/json/json_helpers.h"
#include "testing/base/log_capture.h"
#include "testing/base/temp_dir.h"
#include "testing/conversation/conv_event_fields.h"

namespace redezur {
namespace {

constexpr const char* kTaskId = "task-1";
constexpr const char* kLocalTaskId = "0d0c42e372ba4055823344eb7d4fe21a";

// The event the protocol made before the receive path read texts once:
// from a copy of the session's event, the text parsed to decide, then
// parsed again by the event.
ConvEvent TwoParseEvent(const OrvEvent& session_event, const std::string& local_task_id) {
  const OrvEvent event(session_event);
  const std::string text = event.getAllResponse();
  if (event.getMsgType() == ToInt(OrvEventType::Binary)) {
    return ConvEvent(event.getBinaryData(), text, local_task_id);
  }
  Json::Value root;
  if (!text.empty() && config_json::ParseDocument(text, &root, true)) {
    ConvEvent parsed(text, kTaskId, local_task_id);
    if (event.getMsgType() == ToInt(OrvEventType::Initialized) &&
        parsed.GetMsgType() == ConvEvent::kOtherMessage) {
      parsed.SetMsgType(ConvEvent::kConversationInitialized);
    }
    return parsed;
  }
  return ConvEvent(text, event.getErrorMessage(), event.getStatusCode(), event.getFlag() != 0,
                   local_task_id);
}

util::WebsocketFrame Frame(int type, const std::string& data, int close_code = 0) {
  util::WebsocketFrame frame;
  frame.type = type;
  frame.data.assign(data.begin(), data.end());
  frame.close_code = close_code;
  return frame;
}

struct FrameCase {
  std::string label;
  util::WebsocketFrame frame;
};

// The service's messages of the fixture (modes 1, 2 and 3, commands of the
// RTC chain, failures and texts that are not JSON) as text frames, and
// close, receive-failure and binary frames.
std::vector<FrameCase> Frames() {
  std::vector<FrameCase> frames;
  const std::string path =
      std::string(REDEZUR_SOURCE_DIR) + "/tests/data/conversation/service_messages.json";
  Json::Value cases;
  EXPECT_TRUE(config_json::ParseDocument(testing::ReadFile(path), &cases, true)) << path;
  for (const Json::Value& c : cases) {
    const std::string text =
        c.isMember("text") ? c["text"].asString() : config_json::WriteCompact(c["message"]);
    frames.push_back({c["label"].asString(), Frame(util::WebsocketFrame::kText, text)});
  }
  const std::pair<const char*, std::string> texts[] = {
      {"spaced_and_unsorted",
       " {\"payload\" : {\"output\":{\"event\":\"RespondingContent\",\"text\":\"0\"}},\n"
       "  \"header\" : {\"task_id\":\"t\",\"name\":\"RespondingContent\",\"event\":"
       "\"result-generated\"} } "},
      {"non_ascii_and_escapes",
       R"({"header":{"name":"SpeechContent","event":"result-generated"},"payload":{"output":{"event":"SpeechContent","text":"h\u00e9llo \ud83d\ude00 \"q\" \n"},"text":"日本"}})"},
      {"invalid_utf8",
       "{\"header\":{\"name\":\"SpeechContent\"},\"payload\":{\"text\":\"\xff\xfe\"}}"},
      {"numbers",
       R"({"header":{"name":"NetworkStatus"},"payload":{"latency":12,"f":0.1,"e":1e300,"big":18446744073709551615,"neg":-9223372036854775808}})"},
      {"duplicate_members", R"({"header":{"name":"Started","name":"Stopped"},"payload":{}})"},
      {"comment_after", "{\"header\":{\"name\":\"Started\"}} // done"},
      {"header_without_payload_mode3", R"({"header":{"event":"result-generated"}})"},
  };
  for (const auto& t : texts)
    frames.push_back({t.first, Frame(util::WebsocketFrame::kText, t.second)});
  frames.push_back({"close_1000", Frame(util::WebsocketFrame::kClose, "bye", 1000)});
  frames.push_back({"close_bad_utf8", Frame(util::WebsocketFrame::kClose, "\xc3(", 4001)});
  frames.push_back({"receive_failure", Frame(util::WebsocketFrame::kClose,
                                             "recv websocket frame failed socket may closed",
                                             util::WebsocketFrame::kLocalFailure)});
  frames.push_back({"binary_4", Frame(util::WebsocketFrame::kBinary, std::string("\0\1\2\3", 4))});
  frames.push_back({"binary_640", Frame(util::WebsocketFrame::kBinary, std::string(640, '\x7f'))});
  return frames;
}

TEST(DownlinkEventTest, ReadOnceGivesTheEventOfTheTwoParsePath) {
  const std::vector<FrameCase> frames = Frames();
  ASSERT_GT(frames.size(), 70u);
  size_t read_once = 0;
  for (int mode : {1, 2, 3}) {
    for (const FrameCase& c : frames) {
      for (const char* local_task_id : {"", kLocalTaskId}) {
        SCOPED_TRACE(c.label + " / mode " + std::to_string(mode) + " / local task id '" +
                     local_task_id + "'");
        IWebSocketFrameResultConverter converter("UTF-8", mode);
        testing::LogCapture capture;
        std::unique_ptr<OrvEvent> event = SessionEventOfFrame(&converter, c.frame, nullptr);
        ASSERT_TRUE(event);
        capture.Clear();
        ConvEvent expected = TwoParseEvent(*event, local_task_id);
        const std::string expected_lines = capture.Text();
        capture.Clear();
        read_once += event->document() != nullptr;
        std::optional<ConvEvent> got;
        WsInteractionProtocol::BuildConvEvent(event.get(), kTaskId, local_task_id, &got);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(expected_lines, capture.Text());
        EXPECT_EQ(testing::ConvEventFields(expected), testing::ConvEventFields(*got));
      }
    }
  }
  // Most messages take the read-once path; the rest prove the fallback.
  EXPECT_GT(read_once, 200u);
}

}  // namespace
}  // namespace redezur
