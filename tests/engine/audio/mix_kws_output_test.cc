// What leaves the wake-word policy besides the service's own events: the
// local events' texts (read back by an independent JSON reader), the usage
// record at a loopback HTTP receiver, and the host's decoded audio.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/json/json_helpers.h"
#include "testing/base/python_json.h"
#include "testing/engine/kws_policy_fixture.h"
#include "testing/engine/opus_packets.h"
#include "testing/transport/http_test_server.h"

namespace redezur {
namespace testing {
namespace {

// Checks that the id member is a fresh 32-digit lower-case UUID and
// replaces it, so that the rest compares exactly.
std::string Normalised(const std::string& text, const std::string& id_member) {
  const std::string statements =
      "import re\n"
      "h = obj['header']\n"
      "assert re.fullmatch('[0-9a-f]{32}', h['" +
      id_member +
      "']), h\n"
      "h['" +
      id_member + "'] = 'UUID'\n";
  std::string out;
  // A failed assert in the statements makes the call return false. The marker returned then equals
  // no expected text, so the caller's EXPECT_EQ fails and prints the offending event.
  if (!PythonCompactJson(text, statements, &out)) return "<python refused: " + text + ">";
  return out;
}

std::string IdOf(const std::string& text, const std::string& id_member) {
  std::string out;
  PythonCompactJson(text, "obj = obj['header']['" + id_member + "']", &out);
  return out;
}

struct ShapeCase {
  const char* name;
  // Selects the shape of the events: 3 puts the event name under payload.output and the id in
  // request_id, 1 puts the name in the header and the id in message_id.
  int ws_version;
  const char* id_member;
  // Sorted compact texts of the awake time-out's two events; LOCAL stands
  // for the local task id.
  const char* timeout;
  const char* waiting;
  // Holds no LOCAL, as the keyword event carries no local_task_id; the test therefore compares it
  // without WithLocal.
  const char* spotted;
};

class LocalEventShapeTest : public KwsPolicyTest,
                            public ::testing::WithParamInterface<ShapeCase> {};

std::string WithLocal(std::string text, const std::string& local) {
  const std::string key = "LOCAL";
  // The search resumes where the replacement was put in, not after it, so the id passed in must
  // not itself contain LOCAL.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), local);
  }
  return text;
}

TEST_P(LocalEventShapeTest, EventsCarryTheServiceShapeOfTheProtocolMode) {
  const ShapeCase& c = GetParam();
  Make(c.ws_version);
  // The id differs from run to run, so it is read from the configuration and written into the
  // expected texts. It must not be empty, or the comparison would accept events with a blank
  // local_task_id.
  const std::string local = config().GetLocalTaskId();
  ASSERT_FALSE(local.empty());
  policy().speech_state = kSpeechKwsAwake;
  // This one message yields two host events, VoiceTimeout and then WaitingForWakeUp; the keyword
  // message after it adds the third, which fixes the order of the indices below.
  Dispatch(MSG_POLICY_CMD_VOICE_TIMEOUT_KWS_AWAKE, 5000, 5000, 1);
  // The confidence travels as text and must leave as a JSON number: "0.500000" becomes 0.5 in the
  // expected event.
  DispatchKeyword(MSG_POLICY_CMD_KWS_SPOTTED, "hey there", "t1", 3, 9, "0.500000");
  const std::vector<std::string> texts = HostTexts();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(Normalised(texts[0], c.id_member), WithLocal(c.timeout, local));
  EXPECT_EQ(Normalised(texts[1], c.id_member), WithLocal(c.waiting, local));
  EXPECT_EQ(Normalised(texts[2], c.id_member), c.spotted);
  // Normalised replaced both ids with the same word, so only this check shows that the two events
  // of one time-out do not share an id.
  EXPECT_NE(IdOf(texts[0], c.id_member), IdOf(texts[1], c.id_member));
}

INSTANTIATE_TEST_SUITE_P(
    Kws, LocalEventShapeTest,
    ::testing::Values(
        ShapeCase{
            "mode3", 3, "request_id",
            R"({"header":{"local_task_id":"LOCAL","request_id":"UUID","status_code":200,)"
            R"("status_message":"Success","status_name":"Success","task_id":"task-1"},)"
            R"("payload":{"output":{"dialog_id":"dlg-1","event":"VoiceTimeout","stage":"kws_awake"}}})",
            R"({"header":{"local_task_id":"LOCAL","request_id":"UUID","status_code":200,)"
            R"("status_message":"Success","status_name":"Success","task_id":"task-1"},)"
            R"("payload":{"output":{"dialog_id":"dlg-1","event":"WaitingForWakeUp",)"
            R"("stage":"kws_awake"}}})",
            R"({"header":{"request_id":"UUID","status_code":200,"status_message":"Success",)"
            R"("status_name":"Success","task_id":"task-1"},"payload":{"output":{)"
            R"("dialog_id":"dlg-1","event":"KeywordSpotted","keyword_confidence":0.5,)"
            R"("keyword_credibility":9,"keyword_str":"hey there","keyword_tag":"t1",)"
            R"("keyword_type":3}}})"},
        ShapeCase{"mode1", 1, "message_id",
                  R"({"header":{"local_task_id":"LOCAL","message_id":"UUID","name":"VoiceTimeout",)"
                  R"("namespace":"VoiceChat","task_id":"task-1"},)"
                  R"("payload":{"dialog_id":"dlg-1","stage":"kws_awake"}})",
                  R"({"header":{"local_task_id":"LOCAL","message_id":"UUID",)"
                  R"("name":"WaitingForWakeUp","namespace":"VoiceChat","task_id":"task-1"},)"
                  R"("payload":{"dialog_id":"dlg-1","stage":"kws_awake"}})",
                  R"({"header":{"message_id":"UUID","name":"KeywordSpotted",)"
                  R"("namespace":"VoiceChat","task_id":"task-1"},"payload":{"dialog_id":"dlg-1",)"
                  R"("keyword_confidence":0.5,"keyword_credibility":9,"keyword_str":"hey there",)"
                  R"("keyword_tag":"t1","keyword_type":3}})"}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST_F(KwsPolicyTest, KeywordTextFillingItsWholeBlockIsReadWithinTheBlock) {
  Make();
  EasyMessage message(MSG_POLICY_CMD_KWS_SPOTTED);
  // Both blocks are filled to their last byte, 128 and 32, so a reader that looked for a
  // terminating zero would run past them. The expected strings have exactly these lengths: nothing
  // is cut off and nothing beyond the block is read.
  message.obj = std::malloc(128);
  std::memset(message.obj, 'k', 128);  // no terminating zero
  message.obj2 = std::malloc(32);
  std::memset(message.obj2, 't', 32);
  message.str = "1.000000";
  Dispatch(message);
  const std::vector<Json::Value> events = HostJson();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"]["keyword_str"].asString(), std::string(128, 'k'));
  EXPECT_EQ(events[0]["payload"]["keyword_tag"].asString(), std::string(32, 't'));
}

std::string FormDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      // Undoes form encoding, where a space is sent as a plus sign and other escaped bytes as a
      // percent sign with two hex digits: "%7B%22a%22" becomes {"a".
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      // The condition above guarantees two characters after the percent sign; in "a%4" there is
      // only one, so the sign is copied as it stands. The two must be hex digits, since std::stoi
      // throws when it finds no number.
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string QueryValue(const std::string& raw, const std::string& name) {
  const std::string line = RequestLine(raw);
  const size_t q = line.find('?');
  const size_t end = line.rfind(" HTTP/1.1");
  if (q == std::string::npos || end == std::string::npos) return "<absent>";
  // The added ampersand lets the first parameter be found like the others, and searching with it
  // keeps "id" from matching the end of "device_id".
  const std::string query = "&" + line.substr(q + 1, end - q - 1);
  const size_t at = query.find("&" + name + "=");
  if (at == std::string::npos) return "<absent>";
  // The 2 skips the ampersand and the equals sign. In "&app=x&device_id=dev-7" the match is at 6
  // and the name has 9 characters, so the value starts at 17.
  const size_t from = at + name.size() + 2;
  // For the last parameter find gives npos; the length is then far too large and substr stops at
  // the end of the query. The value is returned still encoded.
  return query.substr(from, query.find('&', from) - from);
}

class UsageTest : public KwsPolicyTest {
 protected:
  // The receiver has to be up before Tracker is called, because the upload address is taken from
  // it.
  void SetUp() override { ASSERT_TRUE(server_.Start({})); }
  EtMgrSettings Tracker() {
    EtMgrSettings settings;
    settings.upload_url = server_.Url("api/gather");
    settings.upload_timeout_ms = 3000;
    return settings;
  }
  // The policy is held both by the engine and by the fixture, so both pointers are reset; the
  // usage record is expected only once the policy is gone. The protocol and the audio engine are
  // let go first.
  void DestroyPolicy() {
    engine_->protocol.Release(true);
    engine_->audio_engine.reset();
    engine_->policy.reset();
    policy_.reset();
  }
  HttpTestServer server_;
};

TEST_F(UsageTest, WakeUpsAreCountedAndUploadedOnceWhenThePolicyGoes) {
  Make(1, R"("device_id":"dev-7")", Tracker());
  const Json::Value initial = policy().TrackerSettings();
  EXPECT_EQ(initial["send_mode"].asInt(), 3);
  EXPECT_EQ(initial["service"].asInt(), 1);
  EXPECT_EQ(initial["mode_type"].asString(), "local");
  EXPECT_EQ(initial["device_id"].asString(), "dev-7");
  DispatchKeyword(MSG_POLICY_CMD_KWS_SPOTTED, "a", "", 0, 0, "0.9");
  DispatchKeyword(MSG_POLICY_CMD_KWS_TRUSTED, "a", "", 0, 0, "0.9");  // not counted
  DispatchKeyword(MSG_POLICY_CMD_KWS_SPOTTED, "b", "", 0, 0, "0.9");
  // The settings show just the latest wake-up, "b"; the uploaded record further down lists both
  // keywords with their counts.
  EXPECT_EQ(config_json::WriteCompact(policy().TrackerSettings()["wakeup_info"]),
            R"({"keyword":"b"})");
  std::string raw;
  // An absence can only be shown by waiting, so this allows 300 ms in which no request may arrive.
  EXPECT_FALSE(server_.NextRequest(&raw, 300)) << "kept until the policy goes";

  DestroyPolicy();
  ASSERT_TRUE(server_.NextRequest(&raw));
  // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(RequestLine(raw).rfind("POST /api/gather?app=", 0), 0u) << RequestLine(raw);
  EXPECT_EQ(QueryValue(raw, "device_id"), "dev-7");
  Json::Value record;
  config_json::ParseError error;
  // The record is JSON inside a form-encoded query value, so it is decoded before it is parsed.
  ASSERT_TRUE(config_json::ParseObject(FormDecode(QueryValue(raw, "extend")), &record, &error));
  // Three messages were dispatched but the trusted one does not count, which leaves one for "a"
  // and one for "b".
  EXPECT_EQ(record["content"]["wakeup_count"].asInt(), 2);
  EXPECT_EQ(config_json::WriteCompact(record["content"]["wakeup_info"]),
            R"([{"keyword":"a","wakeup_count":1},{"keyword":"b","wakeup_count":1}])");
  EXPECT_EQ(record["context"]["service"].asString(), "KeywordSpotting");
  EXPECT_EQ(record["context"]["mode_type"].asString(), "local");
  EXPECT_TRUE(record.isMember("sdk_info"));
  EXPECT_TRUE(record.isMember("hard_info"));
  EXPECT_FALSE(server_.NextRequest(&raw, 300)) << "uploaded once";
}

TEST_F(UsageTest, WithoutDeviceIdTheSettingsNameNone) {
  Make(1, "", Tracker());
  EXPECT_FALSE(policy().TrackerSettings().isMember("device_id"));
  // A missing device id leaves the member out but does not keep the tracker from being set up.
  EXPECT_TRUE(policy().event_tracker().initialized());
}

constexpr int kDownlinkPackets = 25;

class KwsDownlinkTest : public KwsPolicyTest, public ::testing::WithParamInterface<DownlinkCase> {};

// A few bytes of low-bitrate Opus can carry 120 ms: every packet's audio
// reaches the host whole, however small the packet.
TEST_P(KwsDownlinkTest, EveryPacketReachesTheHostWhole) {
  const DownlinkCase& c = GetParam();
  Make(1,
       R"("outbound_format":"raw-opus","outbound_sample_rate":)" + std::to_string(c.sample_rate));
  int error = 0;
  // The test feeds the policy directly, so it makes the decoder itself, at the same rate the
  // configuration above names.
  ASSERT_EQ(engine_->decoder.TryCreateAudioDecoder("raw-opus", 1, c.sample_rate, &error), 0)
      << error;
  // Set by hand, since no service event in this test opens a response.
  policy().dialog_state = kDialogResponding;
  const std::vector<std::vector<uint8_t>> packets =
      OpusPackets(c.sample_rate, c.frame_ms, c.tone, kDownlinkPackets);
  ASSERT_EQ(packets.size(), static_cast<size_t>(kDownlinkPackets));
  for (const std::vector<uint8_t>& packet : packets) {
    ASSERT_FALSE(packet.empty());
    // The event takes its bytes by move, so each round gives it a copy and the packets stay whole.
    std::vector<uint8_t> data = packet;
    ConvEvent event(std::move(data), std::string(), std::string());
    MixKwsDuplexProcessPolicy::OnProtocolEvent(&event, engine_.get());
  }
  const std::vector<HostEvent> seen = host_.Wait(kDownlinkPackets);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kDownlinkPackets)) << logs_.Text();
  for (const HostEvent& event : seen) EXPECT_EQ(event.bytes, c.PacketPcmBytes());
  // The running total must match what the host was given. At 16000 Hz a 20 ms packet decodes to
  // 640 bytes, so 25 of them would make 16000.
  EXPECT_EQ(policy().recv_round_pcm_bytes,
            static_cast<uint64_t>(kDownlinkPackets) * static_cast<uint64_t>(c.PacketPcmBytes()));
  // The common part of the line logged for a dropped packet; the test of refused audio below
  // expects it with a byte count in front.
  EXPECT_FALSE(logs_.Contains("bytes of service audio")) << logs_.Text();
}

INSTANTIATE_TEST_SUITE_P(Downlink, KwsDownlinkTest, ::testing::ValuesIn(DownlinkCases()),
                         [](const ::testing::TestParamInfo<DownlinkCase>& info) {
                           return info.param.Name();
                         });

// A packet the decoder refuses is dropped with a line, never delivered.
TEST_F(KwsPolicyTest, ServiceAudioTheDecoderRefusesIsDroppedWithALine) {
  Make(1, R"("outbound_format":"raw-opus")");
  int error = 0;
  ASSERT_EQ(engine_->decoder.TryCreateAudioDecoder("raw-opus", 1, 16000, &error), 0) << error;
  policy().dialog_state = kDialogResponding;
  const std::vector<uint8_t> loud = OpusPackets(16000, 20, true, 1).at(0);
  // A code-3 packet header that claims more frames than the packet holds.
  const std::vector<uint8_t> broken = {0x03, 0xff};
  // The good packet after the broken one shows that a refusal does not spoil the decoder for what
  // follows.
  for (const std::vector<uint8_t>* packet : {&loud, &broken, &loud}) {
    std::vector<uint8_t> data = *packet;
    ConvEvent event(std::move(data), std::string(), std::string());
    MixKwsDuplexProcessPolicy::OnProtocolEvent(&event, engine_.get());
  }
  const std::vector<HostEvent> seen = host_.Wait(2);
  ASSERT_EQ(seen.size(), 2u);
  // 20 ms at 16000 Hz are 320 samples of two bytes each, hence 640.
  EXPECT_EQ(seen[0].bytes, 640);
  EXPECT_EQ(seen[1].bytes, 640);
  // Two packets of 640 bytes; the refused one adds nothing to the total.
  EXPECT_EQ(policy().recv_round_pcm_bytes, 1280u);
  EXPECT_TRUE(logs_.Contains("drop 2bytes of service audio")) << logs_.Text();
  EXPECT_EQ(HostTexts().size(), 2u) << "the refused packet reached the host";
}

// The host's SetAction reaches CallbackEventToUser besides the protocol's
// thread: the two share the decode buffer, so delivery is serialised (the
// sanitizer passes see a race or a freed buffer here without it).
TEST_F(KwsPolicyTest, DeliveryFromTwoThreadsDecodesEveryPacketWhole) {
  Make(1, R"("outbound_format":"raw-opus")");
  int error = 0;
  ASSERT_EQ(engine_->decoder.TryCreateAudioDecoder("raw-opus", 1, 16000, &error), 0) << error;
  // The packets differ in length on purpose: 20 ms decodes to 640 bytes and 60 ms to 1920, so
  // audio mixed up between the threads would show as a wrong size.
  const std::vector<uint8_t> small = OpusPackets(16000, 20, true, 1).at(0);
  const std::vector<uint8_t> large = OpusPackets(16000, 60, true, 1).at(0);
  constexpr int kEach = 100;
  // Each call builds its own copy and its own event, so what the two threads share is the policy
  // and whatever lies behind it.
  auto deliver = [this](const std::vector<uint8_t>& packet) {
    for (int i = 0; i < kEach; ++i) {
      std::vector<uint8_t> data = packet;
      ConvEvent event(std::move(data), std::string(), std::string());
      policy().CallbackEventToUser(&event, kStateConversationStarted);
    }
  };
  // std::thread copies its arguments unless they are wrapped, so std::cref passes the packets by
  // reference; they outlive both threads, which are joined below.
  std::thread a(deliver, std::cref(small));
  std::thread b(deliver, std::cref(large));
  a.join();
  b.join();
  const std::vector<HostEvent> seen = host_.Wait(2 * kEach);
  ASSERT_EQ(seen.size(), 2u * kEach);
  int short_ones = 0;
  for (const HostEvent& event : seen) {
    EXPECT_TRUE(event.bytes == 640 || event.bytes == 1920) << event.bytes;
    if (event.bytes == 640) ++short_ones;
  }
  // With 200 events in all and only two sizes allowed, 100 short ones mean 100 long ones too, so
  // neither thread lost a packet to the other.
  EXPECT_EQ(short_ones, kEach);
  // 100 times 2560 is 256000 bytes; an update of the total lost between the threads would leave it
  // lower.
  EXPECT_EQ(policy().recv_round_pcm_bytes, static_cast<uint64_t>(kEach) * (640 + 1920));
}

}  // namespace
}  // namespace testing
}  // namespace redezur
