// CPU cost of one received service message on the receive thread, up to the
// ConvEvent the policy gets: the frame's conversion (read once), the event
// with the local task id written into its header. The reference is what any
// JSON client pays at least: one read of the same text by the same reader.
// Compare BM_ReceiveEvent with BM_ReferenceRead for each message.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "dialog/session/orv_event.h"
#include "dialog/session/orv_session_base.h"
#include "dialog/session/websocket_frame_result_converter.h"
#include "engine/protocol/ws_interaction_protocol.h"
#include "redezur/conv_event.h"
#include "redezur/log.h"
#include "runtime/json/json_helpers.h"

namespace {

constexpr const char* kTaskId = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
constexpr const char* kLocalTaskId = "0d0c42e372ba4055823344eb7d4fe21a";

struct Message {
  int mode;
  const char* text;
};

// Index 0: the content events of conversation_latency_bench (mode 3);
// 1: a mode-2 dialog state change; 2: a mode-3 answer with non-ASCII text.
const Message kMessages[] = {
    {3,
     R"({"header":{"event":"result-generated","request_id":"r","status_code":200,"status_message":"Success","status_name":"Success","task_id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9"},"payload":{"output":{"dialog_id":"bench-dialog","event":"RespondingContent","text":"17"}}})"},
    {2,
     R"({"header":{"name":"DialogStateChanged","namespace":"VoiceChat","task_id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9","message_id":"6f1c0d3e2b9a48a7b5c4d3e2f1a0b9c8","status":20000000,"status_text":"Gateway:SUCCESS:Success."},"payload":{"dialog_id":"d-7","state":"Responding","interruption_policy":"Accept"}})"},
    {3,
     R"({"header":{"event":"result-generated","task_id":"0a1b2c3d4e5f60718293a4b5c6d7e8f9"},"payload":{"output":{"event":"RespondingContent","dialog_id":"d-7","round_id":"r-3","text":"今天天气晴，最高气温二十五度。","finished":false},"usage":{"input_tokens":12,"output_tokens":30}}})"},
};

util::WebsocketFrame TextFrame(const char* text) {
  util::WebsocketFrame frame;
  frame.type = util::WebsocketFrame::kText;
  const std::string data(text);
  frame.data.assign(data.begin(), data.end());
  return frame;
}

void Quiet() { redezur::logsdk::Log::SetLevel(redezur::logsdk::Log::kError); }

void BM_ReceiveEvent(benchmark::State& state) {
  Quiet();
  const Message& message = kMessages[state.range(0)];
  const util::WebsocketFrame frame = TextFrame(message.text);
  redezur::IWebSocketFrameResultConverter converter("UTF-8", message.mode);
  for (auto _ : state) {
    std::unique_ptr<redezur::OrvEvent> event =
        redezur::SessionEventOfFrame(&converter, frame, nullptr);
    std::optional<redezur::ConvEvent> conv_event;
    redezur::WsInteractionProtocol::BuildConvEvent(event.get(), kTaskId, kLocalTaskId, &conv_event);
    benchmark::DoNotOptimize(conv_event->GetAllResponse());
  }
}

void BM_ReferenceRead(benchmark::State& state) {
  const Message& message = kMessages[state.range(0)];
  const std::string text(message.text);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (auto _ : state) {
    Json::Value root;
    bool ok = reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(root);
  }
}

// The rewrite's writing alone, for the same texts with the local task id:
// the library's compact writer against jsoncpp's stream writer, whose bytes
// it gives (BM_WriteStream reuses one writer and one stream, as the library
// did, so the difference is the stream layer).
Json::Value Rewritten(const Message& message) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string text(message.text);
  reader->parse(text.data(), text.data() + text.size(), &root, nullptr);
  root["header"]["local_task_id"] = kLocalTaskId;
  return root;
}

void BM_WriteCompact(benchmark::State& state) {
  const Json::Value root = Rewritten(kMessages[state.range(0)]);
  std::string out;
  for (auto _ : state) {
    redezur::config_json::WriteCompactTo(root, &out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_WriteStream(benchmark::State& state) {
  const Json::Value root = Rewritten(kMessages[state.range(0)]);
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream stream;
  for (auto _ : state) {
    stream.str(std::string());
    writer->write(root, &stream);
    benchmark::DoNotOptimize(stream.tellp());
  }
}

BENCHMARK(BM_ReceiveEvent)->DenseRange(0, 2);
BENCHMARK(BM_ReferenceRead)->DenseRange(0, 2);
BENCHMARK(BM_WriteCompact)->DenseRange(0, 2);
BENCHMARK(BM_WriteStream)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
