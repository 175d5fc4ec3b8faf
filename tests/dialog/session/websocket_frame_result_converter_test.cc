/*
 * Checks how websocket frames turn into OrvEvent objects in modes 1, 2 and 3, covering kinds,
 * status, flag, raw text, parsed document, stored ids, log output and the exceptions for texts
 * that cannot be converted. Modes 1 and 2 take the event name from header.name, mode 3 from
 * payload.output.event. Small helpers build the frames, and Convert runs each text through a fresh
 * converter. Tests about ids build their own converter instead, because ids live in it from one
 * call to the next.
 */
#include "dialog/session/websocket_frame_result_converter.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/util/text_utils.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_test_text.h"
#include "transport/net/exception_with_string.h"

namespace redezur {
namespace {

using testing::ParseJsonOrFail;

// The iterator copy keeps zero bytes inside the data, which the binary frame test relies on.
util::WebsocketFrame Frame(int type, const std::string& data, int close_code = 0) {
  util::WebsocketFrame frame;
  frame.type = type;
  frame.data.assign(data.begin(), data.end());
  frame.close_code = close_code;
  return frame;
}

util::WebsocketFrame Text(const std::string& text) {
  return Frame(util::WebsocketFrame::kText, text);
}

// convertResult hands back a raw pointer that the caller must free, hence the unique_ptr. The
// converter is gone once this returns, so the event has to be usable without it.
std::unique_ptr<OrvEvent> Convert(int mode, const std::string& text) {
  IWebSocketFrameResultConverter converter("UTF-8", mode);
  return std::unique_ptr<OrvEvent>(converter.convertResult(Text(text)));
}

// Kind 29 is what a name gets in a mode that does not recognise it: SpeechStarted is 29 in modes 1
// and 2 but 4 in mode 3, and lower-case "started" is 29 in all three, so matching is case
// sensitive.
struct NameCase {
  const char* name;
  int kind_mode12;
  int kind_mode3;
};

// Every name of both columns, with the kind it gets in each.
const NameCase kNames[] = {
    {"TaskFailed", 0, 0},
    {"Error", 0, 29},
    {"ConversationFailed", 0, 29},
    {"Initialized", 1, 29},
    {"Started", 2, 2},
    {"Stopped", 3, 3},
    {"InboundAudioStarted", 4, 29},
    {"SpeechStarted", 29, 4},
    {"InboundAudioReceived", 5, 5},
    {"InboundAudioCompleted", 6, 6},
    {"OutboundAudioStart", 7, 7},
    {"OutboundAudioCompleted", 8, 8},
    {"ClientStateUpdated", 10, 29},
    {"DialogStateChanged", 10, 10},
    {"RequestAccepted", 11, 11},
    {"RequestDenied", 12, 12},
    {"HumanSpeakingEnded", 13, 29},
    {"SpeechEnded", 13, 13},
    {"RespondingStarted", 14, 14},
    {"RespondingEnded", 15, 15},
    {"HumanSpeakingDetail", 16, 29},
    {"SpeechContent", 16, 16},
    {"RespondingDetail", 17, 29},
    {"RespondingContent", 17, 17},
    {"NetworkStatus", 39, 39},
    {"HeartBeat", 29, 29},
    {"started", 29, 29},
    {"Binary", 29, 29},
};

TEST(FrameEventConverterTest, NameColumnsPerMode) {
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.name);
    // Modes 1 and 2 share one column, so a name added for one of them is expected to give the same
    // kind in the other.
    for (int mode : {1, 2}) {
      auto event =
          Convert(mode, std::string("{\"header\":{\"name\":\"") + c.name + "\"},\"payload\":{}}");
      ASSERT_TRUE(event);
      EXPECT_EQ(event->getMsgType(), c.kind_mode12) << "mode " << mode;
    }
    // The header event must not be task-failed here, as that value gives kind 0 whatever the
    // output event says.
    auto event = Convert(3, std::string("{\"header\":{\"event\":\"result-generated\"},"
                                        "\"payload\":{\"output\":{\"event\":\"") +
                                c.name + "\"}}}");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getMsgType(), c.kind_mode3) << "mode 3";
    // The header name is not what mode 3 reads.
    auto by_header = Convert(3, std::string("{\"header\":{\"name\":\"") + c.name +
                                    "\"},\"payload\":{\"output\":{\"event\":\"Other\"}}}");
    ASSERT_TRUE(by_header);
    // With c.name "Started" a lookup by header would give 2; the unknown output event "Other" has
    // to win and give 29.
    EXPECT_EQ(by_header->getMsgType(), 29);
  }
}

// The status comes from the payload: status wins over error_code (20000000 over 40000001),
// error_code is used when status is absent, and with neither it is 0. A status inside the header
// does not count. The flag is 1 when terminate is true, and 0 when it is false or missing.
TEST(FrameEventConverterTest, StatusCodeFlagAndText) {
  struct Case {
    int mode;
    const char* text;
    int status;
    int flag;
    int kind;
  };
  // The mode 3 rows also pin down the kind when there is no usable output event: task-failed in
  // the header gives 0 even beside an output event of Started, a result-generated text without a
  // payload gives kOrvEventTypeOpen, and one whose payload lacks output gives 29.
  const Case cases[] = {
      {1, R"({"header":{"name":"TaskFailed"},"payload":{"error_code":40000001,"status":20000000}})",
       20000000, 0, 0},
      {2, R"({"header":{"name":"TaskFailed"},"payload":{"error_code":40000001}})", 40000001, 0, 0},
      {1, R"({"header":{"name":"TaskFailed"},"payload":{"error_code":44,"terminate":true}})", 44, 1,
       0},
      {2, R"({"header":{"name":"RespondingEnded","status":20000000}})", 0, 0, 15},
      {3,
       R"({"header":{"event":"task-failed"},"payload":{"output":{"event":"Started"},"error_code":7}})",
       7, 0, 0},
      {3, R"({"header":{"event":"task-failed"},"payload":{"terminate":true}})", 0, 1, 0},
      {3, R"({"header":{"event":"result-generated"}})", 0, 0, kOrvEventTypeOpen},
      {3, R"({"header":{"event":"result-generated"},"payload":{"x":1}})", 0, 0, 29},
      {3, R"({"header":{},"payload":{"output":{"text":"a"}}})", 0, 0, 29},
      {1, R"({"header":{"name":"Stopped"},"payload":{"terminate":false,"status":5}})", 5, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto event = Convert(c.mode, c.text);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getMsgType(), c.kind);
    EXPECT_EQ(event->getStatusCode(), c.status);
    EXPECT_EQ(event->getFlag(), c.flag);
    // The event keeps the received text byte for byte, not a rewritten form of the JSON.
    EXPECT_EQ(event->getAllResponse(), c.text);
  }
}

// One converter is fed several texts in a row here, since what matters is which of them change the
// ids it holds. The order counts: s1 and d1 must be stored before the later texts can show that
// they leave them alone.
TEST(FrameEventConverterTest, StartedStoresIdsOfItsMode) {
  IWebSocketFrameResultConverter mode1("UTF-8", 1);
  std::unique_ptr<OrvEvent> event(mode1.convertResult(
      Text(R"({"header":{"name":"Started","session_id":"s1"},"payload":{"dialog_id":"d1"}})")));
  EXPECT_EQ(event->getMsgType(), 2);
  EXPECT_EQ(mode1.getSessionId(), "s1");
  EXPECT_EQ(mode1.getDialogId(), "d1");
  // Mode 1 does not look into payload.output; ids are never cleared.
  event.reset(mode1.convertResult(
      Text(R"({"header":{"name":"Started"},"payload":{"output":{"dialog_id":"d2"}}})")));
  EXPECT_EQ(mode1.getDialogId(), "d1");
  EXPECT_EQ(mode1.getSessionId(), "s1");
  // Other kinds do not store ids.
  event.reset(mode1.convertResult(
      Text(R"({"header":{"name":"Stopped","session_id":"s9"},"payload":{"dialog_id":"d9"}})")));
  EXPECT_EQ(mode1.getSessionId(), "s1");
  EXPECT_EQ(mode1.getDialogId(), "d1");

  IWebSocketFrameResultConverter mode3("UTF-8", 3);
  event.reset(mode3.convertResult(Text(
      R"({"header":{"session_id":"s3"},"payload":{"dialog_id":"x","output":{"event":"Started","dialog_id":"d3"}}})")));
  EXPECT_EQ(event->getMsgType(), 2);
  // Both levels carry a dialog_id; mode 3 takes "d3" from payload.output and passes over the "x"
  // beside it.
  EXPECT_EQ(mode3.getDialogId(), "d3");
  // Mode 3 does not pick up header.session_id, so "s3" is dropped and the id stays empty.
  EXPECT_EQ(mode3.getSessionId(), "");
}

TEST(FrameEventConverterTest, BinaryAndOtherFrameTypes) {
  IWebSocketFrameResultConverter converter("UTF-8", 2);
  // A null result means the frame yields no event, and is not an error: nothing is thrown. Callers
  // have to check for it. Three bytes of binary data give null, four give an event.
  EXPECT_EQ(converter.convertResult(Frame(util::WebsocketFrame::kBinary, "abc")), nullptr);
  // The explicit length 4 is needed: built from the bare literal, the string would end at its
  // leading zero byte and be empty.
  std::unique_ptr<OrvEvent> four(
      converter.convertResult(Frame(util::WebsocketFrame::kBinary, std::string("\0\1\2\3", 4))));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->getMsgType(), 9);
  EXPECT_EQ(four->getBinaryData(), (std::vector<uint8_t>{0, 1, 2, 3}));
  EXPECT_EQ(four->getAllResponse(), "");
  EXPECT_EQ(converter.convertResult(Frame(util::WebsocketFrame::kClose, "bye", 1000)), nullptr);
  EXPECT_EQ(converter.convertResult(Frame(9, "ping")), nullptr);
  // The two entry points do not overlap: convertResult gives null for a close frame, and
  // convertCloseResult gives null for a text frame.
  EXPECT_EQ(converter.convertCloseResult(Text("{}")), nullptr);
}

// A text that is one JSON document and nothing else travels with its
// reading; one with more after the document is read as before and carries
// none, so that its readers read (and judge) the text themselves.
TEST(FrameEventConverterTest, EventsCarryTheReadingOfAWholeText) {
  struct Case {
    int mode;
    const char* text;
    int kind;
    bool carried;
  };
  // Whitespace around the document still counts as a whole text, so the padded Started row carries
  // its reading. Trailing words or a second document do not stop the conversion, and the kind
  // still comes from the first document, but the event then has no reading attached.
  const Case cases[] = {
      {1, R"({"header":{"name":"SpeechContent"},"payload":{"text":"h\u00e9","n":[1,2.5]}})", 16,
       true},
      {2, " {\"header\":{\"name\":\"Started\"}} \n", 2, true},
      {3, R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"HeartBeat"}}})",
       29, true},
      {3, R"({"header":{"event":"result-generated"}})", kOrvEventTypeOpen, true},
      {1, R"({"header":{"name":"Started"}} trailing)", 2, false},
      {3, R"({"header":{"event":"task-failed"}}{"x":1})", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::unique_ptr<OrvEvent> event = Convert(c.mode, c.text);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->getMsgType(), c.kind);
    EXPECT_EQ(event->getAllResponse(), c.text);
    // This has to be an ASSERT: if a reading is expected but missing, the test ends here instead
    // of dereferencing null below.
    ASSERT_EQ(event->document() != nullptr, c.carried);
    if (c.carried) {
      EXPECT_EQ(*event->document(), ParseJsonOrFail(c.text));
    }
  }

  // A close message's text carries its reading too; a copy carries none,
  // and a new text drops the old reading.
  IWebSocketFrameResultConverter converter("UTF-8", 3);
  std::unique_ptr<OrvEvent> stopped(
      converter.convertCloseResult(Frame(util::WebsocketFrame::kClose, "bye", 1000)));
  ASSERT_TRUE(stopped && stopped->document());
  EXPECT_EQ(*stopped->document(), ParseJsonOrFail(stopped->getAllResponse()));
  EXPECT_EQ(OrvEvent(*stopped).document(), nullptr);
  // Keeping the old document would leave the event describing a text it no longer holds.
  stopped->setAllResponse("{}");
  EXPECT_EQ(stopped->document(), nullptr);
}

// The codes follow how far the reading gets: 10000031 when the text does not parse, 311 when the
// header or the name is missing, 320 when the name is present but empty, and 311 again when a
// value has the wrong type. Since 311 covers several causes, the message prefix is what tells them
// apart.
TEST(FrameEventConverterTest, UnreadableTextsThrowTheirCodes) {
  struct Case {
    int mode;
    const char* text;
    int code;
    const char* message_prefix;
  };
  const Case cases[] = {
      {1, "not json", 10000031, "Json reader fail"},
      {3, "{\"header\":", 10000031, "Json reader fail"},
      {1, R"({"payload":{}})", 311, "Json invalid ..  resp="},
      {3, R"({"payload":{"output":{"event":"Started"}}})", 311, "Json invalid ..  resp="},
      {2, R"([1,2])", 311, "Json invalid ..  resp="},
      {2, R"({"header":{"namespace":"VoiceChat"}})", 311, "Json invalid resp="},
      {1, R"({"header":{"name":""}})", 320, "name of Json invalid resp="},
      {3, R"({"header":{},"payload":{"output":{"event":""}}})", 320, "name of Json invalid resp="},
      {1, R"({"header":{"name":5}})", 311, "line : 278convertResult Json convert fail resp="},
      {2, R"({"header":{"name":"Started"},"payload":{"status":"ok"}})", 311,
       "line : 278convertResult Json convert fail resp="},
      {1, R"({"header":"text"})", 311, "line : 278convertResult Json convert fail resp="},
      {3, R"({"header":{},"payload":[1]})", 311, "line : 278convertResult Json convert fail resp="},
      {3, R"({"header":{},"payload":{"output":{"event":["Started"]}}})", 311,
       "line : 278convertResult Json convert fail resp="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IWebSocketFrameResultConverter converter("UTF-8", c.mode);
    try {
      // Should no exception come, the returned event is freed before the failure is recorded.
      delete converter.convertResult(Text(c.text));
      ADD_FAILURE() << "no exception";
    } catch (const util::ExceptionWithString& e) {
      EXPECT_EQ(e.getErrorCode(), c.code);
      std::string message = e.what();
      // With a start position of 0, rfind can match only at the very beginning, so this is a
      // starts-with test.
      EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << message;
      // Messages for texts that parsed but were rejected must quote the whole input; for parse
      // failures this is not required.
      if (c.code != 10000031) {
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
      }
    }
  }
}

// A 100 KB service text, well formed or not, reaches the log as a few
// bounded lines, never whole and never as a hundred pieces.
TEST(FrameEventConverterTest, LongServiceTextsAreLoggedCut) {
  const std::string filler(100 * 1024, 'a');
  const std::string texts[] = {
      R"({"header":{"name":"Started"},"payload":{"pad":")" + filler + R"("}})",
      R"({"payload":{"pad":")" + filler + R"("}})",
      R"({"header":{"name":""},"pad":")" + filler + R"("})",
      R"({"header":{},"payload":{"pad":")" + filler + R"("}})",
  };
  for (const int mode : {1, 3}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::to_string(mode) + ": " + text.substr(0, 40));
      // Made anew for each text and before the converter, so the limits below apply to one
      // conversion and not to the sum of them.
      testing::LogCapture logs;
      IWebSocketFrameResultConverter converter("UTF-8", mode);
      try {
        // Whether a text converts or throws differs by text and mode, and both outcomes are
        // accepted: what is judged is the logging alone.
        delete converter.convertResult(Text(text));
      } catch (const util::ExceptionWithString&) {
      }
      const std::vector<testing::LogCapture::Piece> pieces = logs.Pieces();
      EXPECT_LE(pieces.size(), 8u);
      for (const auto& piece : pieces) {
        // The extra 128 bytes leave room for the wording around the cut text.
        EXPECT_LE(piece.text.size(), kMaxLoggedTextBytes + 128) << piece.text.substr(0, 80);
      }
      // A cut line must still tell the full size. The text without a header, for example, has 19
      // bytes before the filler and 3 after it, so the log must contain "(102422 bytes)".
      EXPECT_TRUE(logs.Contains("(" + std::to_string(text.size()) + " bytes)")) << logs.Text();
    }
  }
}

TEST(FrameEventConverterTest, CloseBecomesStoppedInTheShapeOfTheMode) {
  IWebSocketFrameResultConverter mode1("UTF-8", 1);
  std::unique_ptr<OrvEvent> stopped(
      mode1.convertCloseResult(Frame(util::WebsocketFrame::kClose, "bye", 1000)));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->getMsgType(), 3);
  // The status is the close code, not the payload's status field, which holds the close reason
  // "bye".
  EXPECT_EQ(stopped->getStatusCode(), 1000);
  EXPECT_EQ(stopped->getFlag(), 0);
  // An exact comparison, so key order and the absence of spaces are part of what is expected in
  // mode 1. The mode 3 text is parsed first, because its request_id is checked by length alone.
  EXPECT_EQ(stopped->getAllResponse(),
            R"({"header":{"name":"Stopped"},"payload":{"channelClosed":"orv request finished.",)"
            R"("closecode":1000,"status":"bye"}})");

  IWebSocketFrameResultConverter mode3("UTF-8", 3);
  std::unique_ptr<OrvEvent> no_dialog(
      mode3.convertCloseResult(Frame(util::WebsocketFrame::kClose, "", 4001)));
  Json::Value doc = ParseJsonOrFail(no_dialog->getAllResponse());
  EXPECT_EQ(doc["header"]["status_code"].asInt(), 4001);
  // The name and message stay "Success" even for close code 4001; the code itself shows up in
  // status_code and closecode.
  EXPECT_EQ(doc["header"]["status_name"].asString(), "Success");
  EXPECT_EQ(doc["header"]["status_message"].asString(), "Success");
  EXPECT_EQ(doc["header"]["request_id"].asString().size(), 32u);
  EXPECT_EQ(doc["payload"]["closecode"].asInt(), 4001);
  EXPECT_EQ(doc["payload"]["status"].asString(), "");
  EXPECT_EQ(doc["payload"]["output"]["event"].asString(), "Stopped");
  // No Started text has reached this converter yet, so the key must be left out altogether and not
  // sent empty.
  EXPECT_FALSE(doc["payload"]["output"].isMember("dialog_id"));

  // Run for its side effect: it stores "d7" in mode3 for the next close message, and the event
  // itself is freed at once. It has to stay between the two close conversions, or the check for a
  // missing dialog_id above would fail.
  delete mode3.convertResult(
      Text(R"({"header":{},"payload":{"output":{"event":"Started","dialog_id":"d7"}}})"));
  std::unique_ptr<OrvEvent> with_dialog(
      mode3.convertCloseResult(Frame(util::WebsocketFrame::kClose, "r", 1000)));
  doc = ParseJsonOrFail(with_dialog->getAllResponse());
  EXPECT_EQ(doc["payload"]["output"]["dialog_id"].asString(), "d7");
  // The text must stay on one line, without the line breaks of an indented JSON writer.
  EXPECT_EQ(with_dialog->getAllResponse().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace redezur
