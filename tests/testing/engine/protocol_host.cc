/*
 * Gives a protocol under test an engine whose policy only records, and a sink that records as
 * well. Events from either way land in one EventRecord, tagged with the door they came through,
 * and tests wait on that record. The sink can also run a probe on a second thread, to find out
 * whether the protocol raises events while holding a lock the probe needs.
 */
#include "testing/engine/protocol_host.h"

#include <future>
#include <thread>

namespace redezur {
namespace testing {

// The event is copied into plain values before the lock is taken, with null strings stored as
// empty ones, so nothing recorded points into the event.
void EventRecord::Add(const ConvEvent& event, const char* via) {
  SeenEvent seen;
  seen.type = event.GetMsgType();
  seen.sub_type = event.GetSubMsgType();
  seen.text = event.GetAllResponse() != nullptr ? event.GetAllResponse() : "";
  seen.bytes = event.GetBinaryData();
  seen.task_id = event.GetTaskId() != nullptr ? event.GetTaskId() : "";
  seen.status = event.GetStatusCode();
  seen.via = via;
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(seen));
  cv_.notify_all();
}

std::vector<SeenEvent> EventRecord::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<int> EventRecord::Types(const std::string& via) {
  std::vector<int> types;
  for (const auto& e : All()) {
    if (e.via == via) types.push_back(e.type);
  }
  return types;
}

// Events recorded before the call count too, so one that came early is not missed; Clear starts
// the count afresh.
bool EventRecord::Wait(int type, const std::string& via, int count,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    int seen = 0;
    for (const auto& e : events_) {
      if (e.type == type && e.via == via) ++seen;
    }
    return seen >= count;
  });
}

void EventRecord::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

ProtocolHost::ProtocolHost(const std::string& json)
    : engine_(std::make_unique<ConvEngine>(nullptr, nullptr, nullptr, this)) {
  engine_->config.UpdateConvConfig(nullptr, json.c_str(), true);
  engine_->policy = std::make_shared<RecordingPolicy>(engine_.get(), &record_);
}

// A std::thread destroyed while joinable ends the process, so the probes are joined before the
// members go.
ProtocolHost::~ProtocolHost() { DrainProbes(); }

void ProtocolHost::DrainProbes() {
  std::vector<std::shared_ptr<std::thread>> probes;
  {
    std::lock_guard<std::mutex> lock(probe_mutex_);
    // The list is taken out under the lock but joined outside it, so a sink call can still add its
    // probe while a slow one is being waited for.
    probes.swap(probes_);
  }
  for (auto& t : probes) t->join();
}

ProtocolEventCallback ProtocolHost::Sink() {
  ProtocolEventCallback sink;
  sink.fn = &ProtocolHost::OnEvent;
  sink.user = this;
  return sink;
}

// The connection state moves before the event is recorded, so a test woken by Wait already finds
// the new state.
void ProtocolHost::OnEvent(ConvEvent* event, void* user) {
  auto* host = static_cast<ProtocolHost*>(user);
  ConvProcessPolicy* policy = host->policy();
  switch (event->GetMsgType()) {
    case ConvEvent::kConversationStarted: policy->connection_state = 1; break;
    case ConvEvent::kConversationCompleted: policy->connection_state = 0; break;
    case ConvEvent::kConversationFailed:
      if (event->GetTerminate()) policy->connection_state = 0;
      break;
    default: break;
  }
  if (host->probe_ && event->GetMsgType() != ConvEvent::kBinary) {
    // Shared with the thread, because the sink may give up waiting before the probe has set its
    // value.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    auto probe = host->probe_;
    auto thread = std::make_shared<std::thread>([probe, done] {
      probe();
      done->set_value();
    });
    if (finished.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
      ++host->blocked_probes_;
    }
    // Finished or blocked, the thread is kept for DrainProbes; a blocked probe can only end after
    // this callback has returned and its caller has let go of the lock.
    std::lock_guard<std::mutex> lock(host->probe_mutex_);
    host->probes_.push_back(thread);
  }
  host->record_.Add(*event, "sink");
}

}  // namespace testing
}  // namespace redezur
