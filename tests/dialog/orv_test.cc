/*
 * Drives an Orv client through its public calls and checks which events come out at the callback
 * table. The fixture attaches one event log to one table, so an event travels from the client
 * through OrvCallback into OrvEventLog, where its type, status, flag, text and user pointer can be
 * compared. Some tests hand made-up events straight to Handle without a session, others provoke
 * failures with a bad URL, a closed port or a scripted peer. Captured log text confirms the path
 * taken, and the client is destroyed before the table and log it reports to.
 */
#include "dialog/orv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/orv_callback.h"
#include "redezur/log.h"
#include "testing/base/log_capture.h"
#include "testing/dialog/dialog_sim_peer.h"
#include "testing/dialog/dialog_test_text.h"
#include "testing/dialog/mode_param.h"
#include "testing/dialog/orv_event_log.h"

namespace redezur {
namespace {

using testing::DialogSimPeer;
using testing::OrvEventLog;
using testing::ParamOfMode;
using testing::ParseJson;

constexpr int kFailed = ToInt(OrvEventType::TaskFailed);

// A loopback port with nothing listening on it.
int ClosedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The value-initialised address has port 0, so the kernel picks a free port; getsockname below
  // reads back which one.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket was bound but never put into listening, and closing it gives the port back, so a
  // later connect to it is refused.
  close(fd);
  return ntohs(addr.sin_port);
}

// Clients are made as locals of the test bodies, so they are gone before these members, which the
// client reaches through raw pointers, are destroyed.
class OrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logsdk::Log::SetLevel(logsdk::Log::kDebug);
    log_.Attach(&table_);
  }

  std::unique_ptr<Orv> MakeOrv(int mode, const std::string& url) {
    auto param = ParamOfMode(mode, this);
    param->setParam("Token", "tok-orv-test");
    param->setParam("ApiKey", "key-orv-test");
    param->setRecvTimeout(3000);
    return std::make_unique<Orv>(url, std::move(param), &table_, this);
  }

  testing::LogCapture capture_;
  OrvCallback table_;
  OrvEventLog log_;
};

TEST_F(OrvTest, HandleDeliversEachTypeToItsSlotAndRefusesTypesWithoutOne) {
  Orv orv("", nullptr, &table_, this);
  // The numbers have a gap after 17. The refused values below probe the edges: 18 is the first
  // inside the gap, 30 is just past the last entry, and -1 lies below zero.
  const std::vector<int> served = {0,  1,  2,  3,  4,  5,  6,  7,  8, 9,
                                   10, 11, 12, 13, 14, 15, 16, 17, 29};
  for (int type : served) {
    // Each event carries its own number in its text, for example {"n":5} for type 5, so a text
    // delivered to the wrong slot would disagree with the recorded type.
    OrvEvent event("{\"n\":" + std::to_string(type) + "}", 7, type);
    orv.Handle(&event);
  }
  for (int type : {18, -1, 30, 40}) {
    OrvEvent event("{}", 0, type);
    orv.Handle(&event);
    EXPECT_TRUE(
        capture_.Contains("get invalid event:" + std::to_string(type) + " for orv callback."));
  }
  // Comparing the whole vector also proves the order of delivery and that the four refused types
  // recorded nothing.
  EXPECT_EQ(log_.Types(), served);
  for (const auto& e : log_.All()) {
    EXPECT_EQ(e.user, &log_);
    EXPECT_EQ(ParseJson(e.text)["n"].asInt(), e.type) << "the event itself, not a copy of another";
  }
  EXPECT_TRUE(capture_.Contains("Orv::orv response: {\"n\":0}"));

  // NetworkStatus has a slot too (the log helper leaves it out of All()).
  OrvEvent network("{}", 0, ToInt(OrvEventType::NetworkStatus));
  const size_t before = log_.Size();
  orv.Handle(&network);
  EXPECT_EQ(log_.Size(), before + 1);
}

TEST_F(OrvTest, UnsetSlotIsSkippedAndUserDataFollowsTheType) {
  OrvCallback partial;
  OrvEventLog binary_log;
  partial.setOnBinary(&OrvEventLog::OnEvent, &binary_log);
  Orv orv("", nullptr, &partial, this);
  OrvEvent started("{}", 0, ToInt(OrvEventType::Started));
  orv.Handle(&started);
  OrvEvent binary(std::vector<uint8_t>{1, 2, 3, 4}, 0, ToInt(OrvEventType::Binary));
  orv.Handle(&binary);
  const auto seen = binary_log.All();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].type, ToInt(OrvEventType::Binary));
  EXPECT_EQ(seen[0].bytes, (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(seen[0].user, &binary_log);
}

TEST_F(OrvTest, TaskFailedTextIsCompactSortedJson) {
  // Keys come out in sorted order without blanks, and the quotes and the newline of the input are
  // escaped, so the document stays on one line.
  EXPECT_EQ(
      Orv::TaskFailedText("a \"b\"\n", 51),
      "{\"header\":{\"name\":\"TaskFailed\",\"status\":51,\"status_text\":\"a \\\"b\\\"\\n\"}}");
}

// A transport failure of connect in each mode: mode 1 hands on the bare
// text, modes 2 and 3 the failure document built from it.
struct ConnectFailureCase {
  const char* name;
  int mode;
  bool bad_url;  // a URL that does not parse, else a closed port
};

class OrvConnectFailureTest : public OrvTest,
                              public ::testing::WithParamInterface<ConnectFailureCase> {};

TEST_P(OrvConnectFailureTest, ReportsTheTransportFailureOnce) {
  const ConnectFailureCase& c = GetParam();
  const std::string url =
      c.bad_url ? "not a url" : "ws://127.0.0.1:" + std::to_string(ClosedPort()) + "/dialog";
  auto orv = MakeOrv(c.mode, url);
  EXPECT_FALSE(orv->connectOrv());
  EXPECT_FALSE(orv->session());
  EXPECT_TRUE(capture_.Contains("connectOrv done false"));

  const auto failures = log_.OfType(kFailed);
  ASSERT_EQ(failures.size(), 1u);
  const auto& e = failures[0];
  EXPECT_EQ(e.flag, 1);
  if (c.bad_url) {
    EXPECT_EQ(e.status, kOrvUrlParseError);
  }
  EXPECT_NE(e.status, 0);
  std::string bare = e.text;
  if (c.mode == 1) {
    EXPECT_FALSE(ParseJson(e.text).isObject());
  } else {
    const Json::Value doc = ParseJson(e.text);
    ASSERT_TRUE(doc.isObject()) << e.text;
    // Rebuilding the document from its own status_text and the event's status must give the same
    // bytes, which ties the number in the header to the number in the event.
    EXPECT_EQ(Orv::TaskFailedText(doc["header"]["status_text"].asString(), e.status), e.text);
    bare = doc["header"]["status_text"].asString();
  }
  if (c.bad_url) {
    EXPECT_EQ(bare, "ERROR: Could not parse WebSocket url: not a url");
  } else {
    EXPECT_FALSE(bare.empty());
  }
  EXPECT_TRUE(capture_.Contains("orv session set nil, err: " + bare));

  // Nothing to start: one more failure, code 0.
  EXPECT_FALSE(orv->startOrv());
  EXPECT_TRUE(capture_.Contains("session is nullptr!"));
  const auto after = log_.OfType(kFailed);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1].status, 0);
  EXPECT_EQ(after[1].flag, 1);
  // With no session there is no message, so mode 1 hands on an empty text and the others wrap that
  // empty text with status 0.
  EXPECT_EQ(after[1].text, c.mode == 1 ? "" : Orv::TaskFailedText("", 0));
}

INSTANTIATE_TEST_SUITE_P(Modes, OrvConnectFailureTest,
                         ::testing::Values(ConnectFailureCase{"DuplexRefused", 1, false},
                                           ConnectFailureCase{"VoiceChatRefused", 2, false},
                                           ConnectFailureCase{"KestrumRefused", 3, false},
                                           ConnectFailureCase{"DuplexBadUrl", 1, true},
                                           ConnectFailureCase{"VoiceChatBadUrl", 2, true}),
                         [](const ::testing::TestParamInfo<ConnectFailureCase>& info) {
                           return std::string(info.param.name);
                         });

// Nothing was connected, so no direct host was in use: the plain failure
// (code 0, empty text), and the Host setting stays for the next connect.
TEST_F(OrvTest, StartWithoutASessionGivesThePlainFailureEvenWithAHost) {
  auto orv = MakeOrv(2, "");
  ASSERT_EQ(orv->setParam("Host", "127.0.0.1:9"), 0);
  EXPECT_FALSE(orv->startOrv());
  const auto failures = log_.OfType(kFailed);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].status, 0);
  EXPECT_EQ(failures[0].flag, 1);
  EXPECT_EQ(failures[0].text, Orv::TaskFailedText("", 0));
  // No connect used the host, so it is kept; the next test shows it being cleared after a start
  // fails over it.
  EXPECT_EQ(orv->param()->host(), "127.0.0.1:9");
  EXPECT_TRUE(capture_.Contains("session is nullptr!"));
  EXPECT_FALSE(capture_.Contains("httpdns failed"));
}

TEST_F(OrvTest, StartRefusedOverDirectHostGivesServiceFailureThenHttpDns) {
  DialogSimPeer sim;
  ASSERT_TRUE(sim.Start(
      R"({"replies":{"Start":[{"fail":{"code":44001,"message":"no","terminate":true}}]}})"))
      << sim.error();
  // No URL: the direct host is the whole target (plain TCP).
  auto orv = MakeOrv(2, "");
  const std::string host = "127.0.0.1:" + std::to_string(sim.port());
  ASSERT_EQ(orv->setParam("Host", host.c_str()), 0);
  ASSERT_TRUE(orv->connectOrv());
  EXPECT_FALSE(orv->startOrv());
  const auto failures = log_.OfType(kFailed);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].status, 44001) << "the service's own failure first";
  // After the service's failure the client adds one of its own that names the direct host, and
  // then drops the Host setting.
  EXPECT_EQ(failures[1].status, 322);
  EXPECT_EQ(failures[1].text, "httpdns[" + host + "] failed");
  EXPECT_TRUE(orv->param()->host().empty());
}

TEST_F(OrvTest, NoEventReachesTheTableOnceTheClientIsGone) {
  std::string burst;
  // Forty state changes 5 ms apart stretch the burst to roughly 200 ms, long enough to destroy the
  // client in the middle.
  for (int i = 0; i < 40; ++i) {
    burst += R"(,{"delay_ms":5},{"event":"DialogStateChanged","state":"Listening"})";
  }
  DialogSimPeer sim;
  ASSERT_TRUE(sim.Start(R"({"replies":{"Start":[{"event":"Started"})" + burst + "]}}"))
      << sim.error();
  auto orv = MakeOrv(2, sim.Url("/dialog"));
  ASSERT_TRUE(orv->connectOrv());
  ASSERT_TRUE(orv->startOrv());
  ASSERT_TRUE(log_.WaitType(ToInt(OrvEventType::DialogStateChanged), 3));
  orv.reset();  // mid-burst
  const size_t seen = log_.Size();
  // Waits longer than the rest of the burst should take, so an event still on its way would raise
  // the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log_.Size(), seen);
  // Fewer than 40 shows that the burst was really cut short; with the whole burst delivered the
  // check above would prove nothing.
  EXPECT_LT(log_.OfType(ToInt(OrvEventType::DialogStateChanged)).size(), 40u);
  EXPECT_TRUE(capture_.Contains("Orv::~Orv session [done]"));
}

TEST_F(OrvTest, ParametersAndOperationsWithoutSession) {
  auto orv = MakeOrv(1, "ws://127.0.0.1:1/a");
  // Url is written through to the client and to its parameters, so both getters must show the new
  // value.
  EXPECT_EQ(orv->setParam("Url", "ws://127.0.0.1:2/b"), 0);
  EXPECT_EQ(orv->url(), "ws://127.0.0.1:2/b");
  EXPECT_EQ(orv->param()->url(), "ws://127.0.0.1:2/b");
  EXPECT_EQ(orv->setParam("retry_times", "3"), 0);
  EXPECT_EQ(orv->retryTimes(), 3);
  EXPECT_EQ(orv->param()->customParams().count("retry_times"), 0u) << "kept by the client only";
  EXPECT_EQ(orv->setParam(nullptr, "x"), -1);
  EXPECT_EQ(orv->setParam("Format", "speex"), 0);
  EXPECT_EQ(orv->format(), "speex");
  orv->setRecvTimeout(1234);
  EXPECT_EQ(orv->param()->recvTimeoutMs(), 1234);

  // Stopping or cancelling without a session counts as success because nothing is left to end,
  // while the sending calls below report failure.
  EXPECT_TRUE(orv->stopOrv(false));
  EXPECT_TRUE(orv->stopOrv(true));
  EXPECT_TRUE(orv->cancelOrv());
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_LT(orv->sendAudio(bytes, 4), 0);
  EXPECT_FALSE(orv->sendAction(kOrvActionSendHumanSpeech));
  EXPECT_FALSE(orv->updateAttributes(Json::Value()));
  EXPECT_TRUE(log_.All().empty()) << "no failure event outside connect and start";
}

}  // namespace
}  // namespace redezur
