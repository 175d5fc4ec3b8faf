/*
 * Checks ConvEvent by building events through its various constructors (from message text, a
 * parsed document, error arguments, audio bytes or a bare type) and comparing what the getters and
 * the delivered text then say. Expected values come from a JSON fixture, tables written in the
 * tests, jsoncpp's own writer, or a Python statement applied to the same text. Copying, moving and
 * changing an event after construction are covered too, with a field dump of two events used where
 * they must agree completely. Several tests hold a log capture, which has to exist before the
 * events whose log lines it is asked about.
 */
#include "redezur/conv_event.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/json/json_helpers.h"
#include "testing/base/log_capture.h"
#include "testing/base/python_json.h"
#include "testing/base/temp_dir.h"
#include "testing/conversation/conv_event_fields.h"

namespace redezur {
namespace {

using Type = ConvEvent::ConvEventType;

// Uses EXPECT rather than ASSERT because the fatal gtest macros need a function that returns void.
// After a failed parse the caller still gets a value, so callers assert on its shape before
// looping over it.
Json::Value LoadFixture(const std::string& name) {
  const std::string path = std::string(REDEZUR_SOURCE_DIR) + "/tests/data/conversation/" + name;
  const std::string text = testing::ReadFile(path);
  Json::Value root;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, root)) << path;
  return root;
}

std::string Compact(const Json::Value& value) { return config_json::WriteCompact(value); }

// Compares a field when the fixture case names it and passes silently otherwise. A case that
// requires an empty string must therefore list the key with "" as its value. The std::string on
// the left makes EXPECT_EQ compare characters, not pointers.
void ExpectString(const Json::Value& expect, const char* key, const char* actual,
                  const std::string& label) {
  if (expect.isMember(key)) {
    EXPECT_EQ(expect[key].asString(), actual) << label << " " << key;
  }
}

// Follows the same rule as ExpectString: a missing key means no check, so an expected 0 has to be
// written out in the fixture.
void ExpectInt(const Json::Value& expect, const char* key, int actual, const std::string& label) {
  if (expect.isMember(key)) {
    EXPECT_EQ(expect[key].asInt(), actual) << label << " " << key;
  }
}

// Each fixture is a service message (or a command text of the RTC chain)
// in the shape one of the protocol modes gives it, with what the event
// must lift out of it.
TEST(ConvEventTest, ServiceMessagesOfEveryMode) {
  const Json::Value cases = LoadFixture("service_messages.json");
  ASSERT_TRUE(cases.isArray());
  // Guards the loop below: a fixture that lost most of its cases would otherwise pass with little
  // or nothing checked.
  ASSERT_GT(cases.size(), 50u);
  testing::LogCapture capture;
  for (const Json::Value& c : cases) {
    const std::string label = c["label"].asString();
    // A case gives either the exact input in "text" or a JSON object in "message", which is
    // written compactly first. The resulting string serves as both the input and the expected
    // delivered text.
    const std::string text = c.isMember("text") ? c["text"].asString() : Compact(c["message"]);
    const Json::Value& expect = c["expect"];
    ConvEvent event(text);
    const int type = expect["type"].asInt();
    EXPECT_EQ(event.GetMsgType(), type) << label;
    // Most message kinds carry the same number twice, so a case states sub_type just when it
    // differs; otherwise the expected type is reused.
    EXPECT_EQ(event.GetSubMsgType(), expect.get("sub_type", type).asInt()) << label;
    EXPECT_STREQ(event.GetAllResponse(), text.c_str()) << label;
    ExpectString(expect, "dialog_id", event.GetDialogId(), label);
    ExpectString(expect, "session_id", event.GetSessionId(), label);
    ExpectString(expect, "task_id", event.GetTaskId(), label);
    ExpectString(expect, "round_id", event.GetRoundId(), label);
    ExpectString(expect, "error", event.GetErrorMessage(), label);
    ExpectInt(expect, "status", event.GetStatusCode(), label);
    ExpectInt(expect, "dialog_state", event.GetDialogStateChanged(), label);
    ExpectInt(expect, "interruption_policy", event.GetInterruptionPolicy(), label);
    ExpectInt(expect, "latency", event.GetNetworkLatency(), label);
    ExpectInt(expect, "network_event", event.GetNetworkEvent(), label);
    if (expect.isMember("terminate")) {
      EXPECT_EQ(event.GetTerminate(), expect["terminate"].asBool()) << label;
    }
  }
}

// Checks the two directions separately because they are not inverses. The header name
// "SpeechBegin" gives type 5, while the string for type 5 is "SentenceBegin".
TEST(ConvEventTest, NameTableAndTypeNames) {
  // Numbers are written out instead of enum names, so renumbering the enum fails here. Command
  // names share type 31 and are told apart by sub_type: "Stop" gives 31 and 33. Names the parser
  // does not know give 29 for both, and that includes "ConversationFailed" and "SoundLevel",
  // although GetMsgTypeString returns those two strings.
  struct NameCase {
    const char* name;
    int type;
    int sub_type;
  };
  const NameCase cases[] = {
      {"Error", 0, 0},
      {"TaskFailed", 0, 0},
      {"Started", 3, 3},
      {"Stopped", 4, 4},
      {"SpeechBegin", 5, 5},
      {"SpeechStarted", 5, 5},
      {"SpeechEnded", 6, 6},
      {"RespondingStarted", 7, 7},
      {"RespondingEnded", 8, 8},
      {"Binary", 9, 9},
      {"DialogStateChanged", 11, 11},
      {"RequestAccepted", 12, 12},
      {"RequestDenied", 13, 13},
      {"SpeechContent", 18, 18},
      {"RespondingContent", 19, 19},
      {"NetworkStatus", 20, 20},
      {"KeywordSpotted", 21, 21},
      {"KeywordTrusted", 22, 22},
      {"VoiceTimeout", 23, 23},
      {"WaitingForWakeUp", 24, 24},
      {"SpeechRecognizing", 25, 25},
      {"UserBinary", 30, 30},
      {"RTCMessage", 31, 31},
      {"Start", 31, 32},
      {"StartedReceived", 31, 32},
      {"Stop", 31, 33},
      {"SendSpeech", 31, 34},
      {"StopSpeech", 31, 35},
      {"RequestToSpeak", 31, 36},
      {"RequestToRespond", 31, 37},
      {"LocalRespondingStarted", 31, 38},
      {"LocalRespondingEnded", 31, 39},
      {"AvatarStateChanged", 31, 40},
      {"started", 29, 29},  // names are case-sensitive
      {"ConversationFailed", 29, 29},
      {"SoundLevel", 29, 29},
  };
  testing::LogCapture capture;
  for (const NameCase& c : cases) {
    const std::string text = std::string(R"({"header":{"name":")") + c.name + R"("}})";
    ConvEvent event(text);
    EXPECT_EQ(event.GetMsgType(), c.type) << c.name;
    EXPECT_EQ(event.GetSubMsgType(), c.sub_type) << c.name;
  }

  // The position in the array is the type number, so an entry added in the middle shifts the
  // expectation for all those after it.
  const char* const names[] = {"ConversationFailed",
                               "ConversationConnected",
                               "ConversationInitialized",
                               "ConversationStarted",
                               "ConversationCompleted",
                               "SentenceBegin",
                               "SentenceEnd",
                               "DataOutputStarted",
                               "DataOutputCompleted",
                               "Binary",
                               "SoundLevel",
                               "DialogStateChanged",
                               "RequestAccepted",
                               "RequestDenied",
                               "VoiceRequestAccepted",
                               "VoiceRequestDenied",
                               "ConnectionDisconnected",
                               "ConnectionConnected",
                               "SpeechContent",
                               "RespondingContent",
                               "NetworkStatus",
                               "KeywordSpotted",
                               "KeywordTrusted",
                               "VoiceTimeout",
                               "WaitingForWakeUp",
                               "SpeechRecognizing"};
  ConvEvent event;
  // A number of zero or more is looked up as given, whatever type the event itself has; that is
  // why one default event serves for the whole table.
  for (int type = 0; type <= 25; ++type) EXPECT_STREQ(event.GetMsgTypeString(type), names[type]);
  const char* const late_names[] = {"OtherMessage",
                                    "UserBinary",
                                    "RTCMessage",
                                    "Start",
                                    "Stop",
                                    "SendSpeech",
                                    "StopSpeech",
                                    "RequestToSpeak",
                                    "RequestToRespond",
                                    "LocalRespondingStarted",
                                    "LocalRespondingEnded",
                                    "AvatarStateChanged"};
  // The second run of names starts at 29, hence the subtraction: type 31 reads late_names[2],
  // "RTCMessage".
  for (int type = 29; type <= 40; ++type) {
    EXPECT_STREQ(event.GetMsgTypeString(type), late_names[type - 29]);
  }
  // Covers the gap between the two runs of names (26 to 28) and numbers past the end, from 41 on.
  for (int type : {26, 27, 28, 41, 1000}) EXPECT_STREQ(event.GetMsgTypeString(type), "Unknown");
  EXPECT_TRUE(capture.Contains("invalid msg_type 41 !!!"));
  // A negative number asks for the event's own type. A default event answers
  // "ConversationInvalid", and the event built below as started answers with its own name for -7,
  // so -1 is not a special value.
  EXPECT_STREQ(event.GetMsgTypeString(-1), "ConversationInvalid");
  ConvEvent started(Type::kConversationStarted);
  EXPECT_STREQ(started.GetMsgTypeString(-7), "ConversationStarted");
}

// The messages cover a header without the member, one whose old local_task_id must be replaced,
// and an empty header. Their keys are partly out of order because jsoncpp keeps object members
// sorted, so the rewritten text puts "alpha" before "header" before "zeta".
TEST(ConvEventTest, LocalTaskIdIsWrittenIntoTheHeader) {
  const std::string messages[] = {
      R"({"header":{"name":"SpeechContent","task_id":"t1"},"payload":{"output":{"text":"h\u00e9llo \"q\"","n":[1,2,{"b":null}]},"dialog_id":"d"}})",
      R"({"payload":{"output":{"event":"Started"}},"header":{"event":"result-generated","local_task_id":"old","z":true,"a":-5}})",
      R"({"header":{},"zeta":1,"alpha":{"y":2,"x":1}})",
  };
  testing::LogCapture capture;
  for (const std::string& message : messages) {
    // The second argument is a task id and the third the local task id. The reference adds just
    // the latter, so "task-9" must not appear in the delivered text.
    ConvEvent event(message, "task-9", "local-42");
    const std::string delivered = event.GetAllResponse();
    std::string reference;
    // Stops the test if Python gave no result, since a comparison with an empty reference would
    // tell nothing.
    ASSERT_TRUE(testing::PythonCompactJson(message, "obj['header']['local_task_id'] = 'local-42'",
                                           &reference));
    EXPECT_EQ(delivered, reference);
    // Some JSON writers end their output with a newline; the delivered text must not.
    EXPECT_NE(delivered.back(), '\n');
  }

  // Without a header object the text is delivered as it came.
  const std::string unchanged[] = {
      R"({ "payload" : {"output":{"event":"Started"}} })",
      R"({"header":"x","payload":{}})",
      R"({"header":null})",
      "not json",
  };
  for (const std::string& message : unchanged) {
    // The first text has spaces that a parse followed by a compact write would drop, so equality
    // shows that the text was left alone and not merely written back with the same content.
    ConvEvent event(message, "task-9", "local-42");
    EXPECT_EQ(event.GetAllResponse(), message);
  }
  // Without a local task id nothing is rewritten either.
  const std::string spaced = R"({ "header" : {"name":"Started"} })";
  // The temporary event lives to the end of the comparison, which keeps the character pointer from
  // GetAllResponse valid. Storing that pointer in a variable first would leave it dangling.
  EXPECT_EQ(ConvEvent(spaced, "t", "").GetAllResponse(), spaced);
  // The text names no task, so the id passed to the constructor is what the getter returns.
  EXPECT_EQ(ConvEvent(spaced, "t", "").GetTaskId(), std::string("t"));
}

// The text the host gets with the local task id is, byte for byte, what
// jsoncpp's stream writer gives for the text with that member added: both
// constructors, over texts with nesting, arrays, escapes and numbers of
// every kind.
TEST(ConvEventTest, LocalTaskIdRewriteKeepsTheStreamWritersBytes) {
  // Picks values on which two writers easily disagree: surrogate pairs beside raw UTF-8, control
  // characters, the limits of signed and unsigned 64-bit integers, negative zero, the smallest
  // double and an integer too long for 64 bits. The zero character is written as an escape, so it
  // does not cut short the comparison with a C string.
  const std::string texts[] = {
      R"({"header":{"event":"result-generated","task_id":"t","status_code":200},"payload":{"output":{"event":"RespondingContent","dialog_id":"d","text":"17"}}})",
      R"({"header":{"name":"DialogStateChanged","namespace":"VoiceChat","status":20000000},"payload":{"dialog_id":"d-7","state":"Listening","interruption_policy":"Deny"}})",
      R"({"header":{"name":"SpeechContent","local_task_id":"old"},"payload":{"output":{"text":"今天天气晴。\u00e9 \ud83d\ude00 raw😀","n":[1,[2,[3,{"b":null}]],{}],"e":[]}}})",
      R"({"header":{"name":"X","Z":0},"payload":{"s":"q\"b\\s/\b\f\n\r\t\u0001\u007f","nul":"a\u0000b"}})",
      R"({"header":{"name":"Numbers"},"payload":{"i":[0,-0,-1,9223372036854775807,-9223372036854775808],"u":[9223372036854775808,18446744073709551615],"r":[0.1,-2.5e-300,1e308,1E+2,3.0,-0.0,5e-324,1e21,123456789012345678901234567890]}})",
      R"({"header":{},"payload":{"output":{"event":"Started","dialog_id":"d"}},"zeta":true,"Alpha":false})",
  };
  Json::StreamWriterBuilder builder;
  // An empty indentation makes jsoncpp's writer put everything on one line without extra spaces.
  builder["indentation"] = "";
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    Json::Value expected_root;
    ASSERT_TRUE(config_json::ParseObject(text, &expected_root, nullptr));
    expected_root["header"]["local_task_id"] = "local-42";
    const std::string expected = Json::writeString(builder, expected_root);
    EXPECT_EQ(expected, ConvEvent(text, "task-9", "local-42").GetAllResponse());
    Json::Value document;
    // Parses the text afresh for the second constructor. Passing expected_root would prove
    // nothing, because it already holds the local task id.
    ASSERT_TRUE(config_json::ParseObject(text, &document, nullptr));
    EXPECT_EQ(expected,
              ConvEvent(std::string(text), &document, "task-9", "local-42").GetAllResponse());
  }
}

// A text read once by the receiver gives the event its text gives: the same
// getters, the same delivered text, the same log lines.
TEST(ConvEventTest, ParsedDocumentGivesTheEventOfTheText) {
  const Json::Value cases = LoadFixture("service_messages.json");
  ASSERT_TRUE(cases.isArray());
  size_t compared = 0;
  for (const Json::Value& c : cases) {
    const std::string label = c["label"].asString();
    const std::string text = c.isMember("text") ? c["text"].asString() : Compact(c["message"]);
    Json::Value document;
    // A text that does not parse to an object has no document to hand over, so the comparison does
    // not apply to it.
    if (!config_json::ParseObject(text, &document, nullptr)) continue;
    // The empty id leaves the text as it came and the other one causes a rewrite, so both paths
    // are compared.
    for (const char* local_task_id : {"", "local-42"}) {
      SCOPED_TRACE(label + " / local task id '" + local_task_id + "'");
      testing::LogCapture capture;
      ConvEvent from_text(text, "task-9", local_task_id);
      // The lines of the first event are saved and the capture cleared before the second event is
      // built; otherwise the second reading would contain both sets.
      const std::string text_lines = capture.Text();
      capture.Clear();
      // The constructor takes a pointer to a non-const document, so each pass hands over its own
      // copy and the original stays intact for the next id.
      Json::Value parsed = document;
      ConvEvent from_document(std::string(text), &parsed, "task-9", local_task_id);
      EXPECT_EQ(text_lines, capture.Text());
      EXPECT_EQ(testing::ConvEventFields(from_text), testing::ConvEventFields(from_document));
      ++compared;
    }
  }
  // Each parsed case counts twice, once per id, so passing 100 takes at least 51 cases. This
  // catches a run in which the skip above drops nearly everything.
  EXPECT_GT(compared, 100u);
}

// The text is tried as a message first, and the error arguments count when that fails. Such a
// failure has type 0 and sub type -1, while a parsed "TaskFailed" has 0 for both. With an empty
// error text the message text stands in: "connection reset" becomes the error. "[]" is valid JSON
// but not an object, so it counts as a failure too.
TEST(ConvEventTest, ErrorConstructor) {
  struct ErrorCase {
    const char* text;
    const char* error_text;
    int status;
    int type;
    int sub_type;
    int expected_status;
    const char* expected_error;
  };
  const ErrorCase cases[] = {
      {"", "Init timeout.", 63, 0, -1, 63, "Init timeout."},
      {"connection reset", "", 51, 0, -1, 51, "connection reset"},
      {"[]", "bad", 0, 0, -1, 0, "bad"},
      // A message that parses is an ordinary event; the error arguments are unused.
      {R"({"header":{"name":"Started"}})", "ignored", 9, 3, 3, 0, ""},
      {R"({"header":{"name":"TaskFailed"},"payload":{"error_code":7,"error_message":"m"}})",
       "ignored", 9, 0, 0, 7, "m"},
  };
  testing::LogCapture capture;
  for (const ErrorCase& c : cases) {
    ConvEvent event(c.text, c.error_text, c.status);
    EXPECT_EQ(event.GetMsgType(), c.type) << c.text;
    EXPECT_EQ(event.GetSubMsgType(), c.sub_type) << c.text;
    EXPECT_EQ(event.GetStatusCode(), c.expected_status) << c.text;
    EXPECT_STREQ(event.GetErrorMessage(), c.expected_error) << c.text;
    EXPECT_FALSE(event.GetTerminate());
  }
  ConvEvent failure("", "lost", 51, true, "local-1");
  EXPECT_TRUE(failure.GetTerminate());
  // There is no header to write "local-1" into, so the empty text stays empty.
  EXPECT_STREQ(failure.GetAllResponse(), "");
  // The error text is offered only while the event is a failure.
  failure.SetMsgType(Type::kConversationCompleted);
  EXPECT_STREQ(failure.GetErrorMessage(), "");
  // SetMsgType changes the main type and leaves the sub type from construction. The stored error
  // text also survives, as the switch back to the failed type shows.
  EXPECT_EQ(failure.GetSubMsgType(), -1);
  failure.SetMsgType(Type::kConversationFailed);
  EXPECT_STREQ(failure.GetErrorMessage(), "lost");

  ConvEvent with_header(R"({"header":{"name":"Error"}})", "", 0, false, "local-2");
  // Parses the delivered text and looks at one member, so the check does not depend on how the
  // rest is laid out.
  Json::Value root;
  ASSERT_TRUE(config_json::ParseObject(with_header.GetAllResponse(), &root, nullptr));
  EXPECT_EQ(root["header"]["local_task_id"], Json::Value("local-2"));
}

TEST(ConvEventTest, BinaryAndAudioEvents) {
  testing::LogCapture capture;
  ConvEvent binary(std::vector<uint8_t>{1, 2, 3}, "", "local-1");
  EXPECT_EQ(binary.GetMsgType(), Type::kBinary);
  EXPECT_EQ(binary.GetSubMsgType(), Type::kBinary);
  EXPECT_EQ(binary.GetBinaryDataSize(), 3);
  EXPECT_EQ(binary.GetBinaryDataInChar()[2], 3);
  EXPECT_EQ(binary.GetBinaryData(), (std::vector<uint8_t>{1, 2, 3}));
  // Bytes with an empty text are a normal binary event: the missing text must not be parsed and
  // reported as a bad response.
  EXPECT_FALSE(capture.Contains("invalid response"));

  // When a text comes with the bytes it is parsed as usual, so fields such as the task id are
  // filled from it.
  ConvEvent named(std::vector<uint8_t>{1}, R"({"header":{"name":"Binary","task_id":"t"}})", "l");
  EXPECT_EQ(named.GetMsgType(), Type::kBinary);
  EXPECT_STREQ(named.GetTaskId(), "t");

  ConvEvent empty(Type::kConversationConnected, "task", "dialog", "local");
  // An event without bytes gives a null pointer, so callers must look at the pointer or the size
  // before reading.
  EXPECT_EQ(empty.GetBinaryDataInChar(), nullptr);
  EXPECT_STREQ(empty.GetDialogId(), "dialog");
  // A dialog id passed to this constructor also becomes the session id.
  EXPECT_STREQ(empty.GetSessionId(), "dialog");
  EXPECT_STREQ(empty.GetTaskId(), "task");
  EXPECT_EQ(empty.GetChannelSelect(), 2);

  // A sample rate of 0 selects 16000, while a given rate such as 24000 below is kept.
  ConvEvent audio(std::vector<uint8_t>(320, 0), Type::kBinary, 0, 1);
  EXPECT_EQ(audio.GetSampleRate(), 16000);
  EXPECT_EQ(audio.GetChannelSelect(), 1);
  EXPECT_EQ(audio.GetSubMsgType(), Type::kBinary);
  ConvEvent audio24(std::vector<uint8_t>(320, 0), Type::kBinary, 24000, 2);
  EXPECT_EQ(audio24.GetSampleRate(), 24000);

  ConvEvent level(55, "d9", -20.5f);
  EXPECT_EQ(level.GetMsgType(), Type::kSoundLevel);
  EXPECT_EQ(level.GetSoundLevel(), 55);
  EXPECT_FLOAT_EQ(level.GetSoundDb(), -20.5f);
  EXPECT_STREQ(level.GetSessionId(), "d9");
}

// Fills whole frames of two interleaved 16-bit samples, 4 bytes each, in the byte order of the
// host. Bytes beyond the last whole frame stay zero: 642 bytes give 160 frames and 2 spare bytes.
// With a size of 0 the loop never runs, so the empty vector is not indexed.
std::vector<uint8_t> Stereo(size_t bytes, short first, short second) {
  std::vector<uint8_t> data(bytes, 0);
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    memcpy(&data[i], &first, 2);
    memcpy(&data[i + 2], &second, 2);
  }
  return data;
}

TEST(ConvEventTest, UserBinaryLevelComesFromTheSecondChannel) {
  // The computed rows fit a straight line from level 0 at -160 dB to level 100 at 0 dB: (160 -
  // 53.3) / 160 * 100 is 66.7, and the expected level is 66. A result of level 0 with 0.0 dB means
  // that nothing was computed, unlike real silence, which gives -160 dB.
  struct LevelCase {
    size_t bytes;
    short first;
    short second;
    int level;
    float decibels;
  };
  const LevelCase cases[] = {
      {640, 32767, 0, 0, -160.0f},  // silence on the second channel, loud first
      {640, 0, 32767, 100, 0.0f},  {640, 0, -1000, 66, -53.3f},  // magnitude 1000: about -53.3 dB
      {642, 0, 32767, 0, 0.0f},  // not whole frames: nothing computed
      {0, 0, 0, 0, 0.0f},
  };
  testing::LogCapture capture;
  for (const LevelCase& c : cases) {
    ConvEvent event(Stereo(c.bytes, c.first, c.second), Type::kUserBinary, 48000, 2);
    EXPECT_EQ(event.GetMsgType(), Type::kUserBinary);
    EXPECT_EQ(event.GetSubMsgType(), Type::kUserBinary);
    EXPECT_EQ(event.GetSoundLevel(), c.level) << c.bytes << " " << c.second;
    // The tolerance allows for the table value being rounded to one decimal.
    EXPECT_NEAR(event.GetSoundDb(), c.decibels, 0.1) << c.bytes << " " << c.second;
    // The bytes are kept in full even when their count rules out a level.
    EXPECT_EQ(event.GetBinaryDataSize(), static_cast<int>(c.bytes));
  }
}

TEST(ConvEventTest, CopyWithOverrides) {
  testing::LogCapture capture;
  ConvEvent original(
      R"({"header":{"name":"SpeechContent","task_id":"t1","session_id":"s1"},"payload":{"output":{"round_id":"r"},"dialog_id":"d1"}})");
  // An empty override means "keep the original's value", so this copy has to match the original.
  ConvEvent same(original, "", "");
  EXPECT_STREQ(same.GetTaskId(), "t1");
  EXPECT_STREQ(same.GetDialogId(), "d1");
  EXPECT_STREQ(same.GetSessionId(), "s1");
  EXPECT_STREQ(same.GetRoundId(), "r");
  ConvEvent changed(original, "t2", "d2");
  EXPECT_STREQ(changed.GetTaskId(), "t2");
  EXPECT_STREQ(changed.GetDialogId(), "d2");
  // Overriding the dialog id replaces the session id as well, even though the original had its
  // own, "s1".
  EXPECT_STREQ(changed.GetSessionId(), "d2");
  EXPECT_EQ(changed.GetMsgType(), Type::kSpeechContent);
  // Overrides change the fields and not the text, which still names "t1" and "d1".
  EXPECT_STREQ(changed.GetAllResponse(), original.GetAllResponse());
  ConvEvent assigned;
  assigned = changed;
  EXPECT_STREQ(assigned.GetTaskId(), "t2");
  assigned.UpdateAllResponse("{}");
  EXPECT_STREQ(assigned.GetAllResponse(), "{}");
  EXPECT_EQ(assigned.GetMsgType(), Type::kSpeechContent);  // not parsed again
}

// Taking an event over gives what the copy with the same overrides gives,
// for every kind of event the library makes; so does a heap copy that takes
// the text and bytes, and its source keeps everything else.
TEST(ConvEventTest, TakingOverGivesTheCopy) {
  testing::LogCapture capture;
  std::vector<uint8_t> stereo(640);
  // Gives neighbouring bytes different values, wrapping at 256 (index 37 gives 259, stored as 3),
  // so lost or shifted bytes show up in the field comparison.
  for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = static_cast<uint8_t>(i * 7);
  const std::vector<ConvEvent> events = {
      ConvEvent(
          R"({"header":{"name":"DialogStateChanged","task_id":"t1","session_id":"s1"},"payload":{"state":"Thinking","interruption_policy":"Ask","output":{"round_id":"r"},"dialog_id":"d1","error_code":7,"terminate":true}})",
          "task", "local"),
      ConvEvent(R"({"header":{"name":"NetworkStatus"},"payload":{"latency":12}})"),
      ConvEvent("not json", "lost", 51, true, "local"),
      ConvEvent(std::vector<uint8_t>{1, 2, 3}, "", "local"),
      ConvEvent(std::vector<uint8_t>(stereo), Type::kUserBinary, 0, 1),
      ConvEvent(42, "d3", -12.5f),
      ConvEvent(Type::kConnectionConnected, "t", "d", "l"),
  };
  const std::pair<const char*, const char*> overrides[] = {{"", ""}, {"t2", "d2"}};
  for (const ConvEvent& event : events) {
    for (const auto& o : overrides) {
      ConvEvent source(event);
      source.GetMsgTypeString(-1);
      // The copy must be made before the move on the next statement, because the source is not to
      // be relied on afterwards.
      ConvEvent copied(source, o.first, o.second);
      ConvEvent taken(std::move(source), o.first, o.second);
      EXPECT_EQ(testing::ConvEventFields(copied), testing::ConvEventFields(taken));
    }
    ConvEvent source(event);
    // This copy records the event before its contents are taken. It is the reference for the heap
    // event and also for what the source must still hold.
    ConvEvent copied(event);
    // The call returns a raw pointer that the caller owns, so it goes straight into a unique_ptr.
    std::unique_ptr<ConvEvent> heap(ConvEvent::NewTakingContents(&source));
    EXPECT_EQ(testing::ConvEventFields(*heap), testing::ConvEventFields(copied));
    // The source remains a usable event: the text and bytes are gone, but the type, ids, status
    // and state are still there.
    EXPECT_STREQ(source.GetAllResponse(), "");
    EXPECT_EQ(source.GetBinaryDataSize(), 0);
    EXPECT_EQ(source.GetMsgType(), copied.GetMsgType());
    EXPECT_STREQ(source.GetTaskId(), copied.GetTaskId());
    EXPECT_STREQ(source.GetDialogId(), copied.GetDialogId());
    EXPECT_EQ(source.GetStatusCode(), copied.GetStatusCode());
    EXPECT_EQ(source.GetTerminate(), copied.GetTerminate());
    EXPECT_EQ(source.GetDialogStateChanged(), copied.GetDialogStateChanged());
  }
}

// Protocol modes 1 and 2 carry the state in payload.state: it is rewritten
// there, so a policy that tells the host Idle instead of Listening does.
// The same on the reading the text was written from: the reading changes
// with it.
TEST(ConvEventTest, SetDialogStateChangedRewritesTheStateOfModes1And2) {
  // The state sits directly under payload here, while the next test has it one level deeper, under
  // payload.output.
  const std::string text =
      R"({"header":{"name":"DialogStateChanged","namespace":"VoiceChat"},"payload":{"state":"Listening","dialog_id":"d"}})";
  std::string reference;
  ASSERT_TRUE(testing::PythonCompactJson(text, "obj['payload']['state'] = 'Idle'", &reference));
  for (bool with_reading : {false, true}) {
    SCOPED_TRACE(with_reading ? "with reading" : "text only");
    ConvEvent event(text);
    Json::Value reading;
    // The reading must match the event's current text, so it is parsed from that text before the
    // state changes.
    ASSERT_TRUE(config_json::ParseDocument(event.GetAllResponse(), &reading, true));
    ASSERT_EQ(event.GetDialogStateChanged(), 1);
    event.SetDialogStateChanged(0, with_reading ? &reading : nullptr);
    EXPECT_EQ(event.GetDialogStateChanged(), 0);
    EXPECT_EQ(event.GetAllResponse(), reference);
    if (with_reading) {
      // Writing the reading out must give the same bytes as the event's text, so that the two can
      // be used interchangeably after the change.
      EXPECT_EQ(config_json::WriteCompact(reading), reference);
    }
    // Building a new event from the text shows that the new state is in the text itself and not
    // just in the number held by the first event.
    ConvEvent reparsed(std::string(event.GetAllResponse()));
    EXPECT_EQ(reparsed.GetDialogStateChanged(), 0);
  }
}

TEST(ConvEventTest, SetDialogStateChangedRewritesTheState) {
  testing::LogCapture capture;
  const std::string text =
      R"({"header":{"event":"result-generated"},"payload":{"output":{"event":"DialogStateChanged","state":"Listening","dialog_id":"d"}}})";
  ConvEvent event(text);
  ASSERT_EQ(event.GetDialogStateChanged(), 1);
  event.SetDialogStateChanged(2);
  EXPECT_EQ(event.GetDialogStateChanged(), 2);
  std::string reference;
  // State 2 is written into the text as "Responding"; the number and the name have to change
  // together.
  ASSERT_TRUE(testing::PythonCompactJson(text, "obj['payload']['output']['state'] = 'Responding'",
                                         &reference));
  EXPECT_EQ(event.GetAllResponse(), reference);
  // Drops the lines of the first change, so the line looked for below must come from the repeated
  // call. Setting the same state again is logged and leaves the text as it is.
  capture.Clear();
  event.SetDialogStateChanged(2);
  EXPECT_TRUE(capture.Contains("current msg_type:11, ori dialog state 2, new 2"));
  EXPECT_EQ(event.GetAllResponse(), reference);

  // A state without a name changes the number only.
  event.SetDialogStateChanged(7);
  EXPECT_EQ(event.GetDialogStateChanged(), 7);
  EXPECT_EQ(event.GetAllResponse(), reference);

  // Each text breaks the path to the state at a different point: output without a state, output
  // that is not an object, and payload that is not an object. The log line names the level at
  // which the search stopped, and the text must stay untouched.
  struct Refusal {
    const char* text;
    const char* log;
  };
  const Refusal refusals[] = {
      {R"({"header":{"name":"DialogStateChanged"},"payload":{"output":{}}})",
       "cannot find state obj in payload"},
      {R"({"header":{"name":"DialogStateChanged"},"payload":{"output":"x"}})",
       "cannot find state obj in payload"},
      {R"({"header":{"name":"DialogStateChanged"},"payload":"Listening"})",
       "cannot find payload obj in root"},
  };
  for (const Refusal& r : refusals) {
    ConvEvent refused(r.text);
    capture.Clear();
    refused.SetDialogStateChanged(3);
    EXPECT_TRUE(capture.Contains(r.log)) << r.text;
    EXPECT_STREQ(refused.GetAllResponse(), r.text);
  }
  // An event of another type ignores the call and keeps state 0. So does the event below, which
  // has the right type but no text to rewrite.
  ConvEvent other(R"({"header":{"name":"Started"}})");
  other.SetDialogStateChanged(1);
  EXPECT_EQ(other.GetDialogStateChanged(), 0);
  ConvEvent local(Type::kDialogStateChanged);
  local.SetDialogStateChanged(1);
  EXPECT_EQ(local.GetDialogStateChanged(), 0);
}

TEST(ConvEventTest, HostileTextsNeverThrow) {
  // The string with the zero byte needs its explicit length of 30, as it would otherwise end after
  // "Sta". Other entries hold numbers outside the range of a double or a 64-bit integer, bytes
  // that are not UTF-8, and members of the wrong kind.
  std::vector<std::string> texts = {
      std::string(5000, '['),
      std::string(3000, '[') + std::string(3000, ']'),
      "{\"header\":" + std::string(2000, '{'),
      R"({"header":{"name":"NetworkStatus"},"payload":{"latency":1e400}})",
      R"({"header":{"name":"TaskFailed"},"payload":{"error_code":-99999999999999999999}})",
      std::string("{\"header\":{\"name\":\"Sta\0rted\"}}", 30),
      "\xff\xfe{\"header\":1}",
      R"({"header":{"name":"DialogStateChanged"},"payload":{"state":{"s":1},"output":[1]}})",
  };
  std::string deep;
  // Builds 900 nested objects, a valid text just below jsoncpp's default nesting limit of 1000.
  // The bracket texts of 3000 and 5000 levels lie above it.
  for (int i = 0; i < 900; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 900; ++i) deep += "}";
  texts.push_back(deep);
  testing::LogCapture capture;
  for (const std::string& text : texts) {
    // Results are not compared here; what counts is that both constructors, a state change and the
    // type name lookup return without an exception. A failure prints the first 40 characters, as
    // some texts run to thousands.
    EXPECT_NO_THROW({
      ConvEvent event(text, "t", "local");
      ConvEvent failure(text, "", 1, true, "local");
      event.SetDialogStateChanged(2);
      event.GetMsgTypeString(-1);
    }) << text.substr(0, 40);
  }
}

TEST(ConvEventTest, InvalidResponseLogMasksCredentials) {
  testing::LogCapture capture;
  // The text ends after a comma with its outer object still open, so parsing fails and the bad
  // response is logged. That log line is where the token could show up.
  ConvEvent event(R"({"header":{"name":"Initialize","token":"TOKENSECRET0123456789abcd"},)");
  EXPECT_EQ(event.GetMsgType(), Type::kConversationInvalid);
  EXPECT_TRUE(capture.Contains("Parsing(type:ConversationInvalid) invalid response"));
  EXPECT_FALSE(capture.Contains("TOKENSECRET0123456789abcd"));
  // Looks for a piece from the middle of the token as well, because masking that shortened just
  // the ends would pass the check for the whole value.
  EXPECT_FALSE(capture.Contains("SECRET0123"));
}

}  // namespace
}  // namespace redezur
