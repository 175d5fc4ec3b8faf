#ifndef REDEZUR_BENCH_COMMON_SERVICE_EVENT_H
#define REDEZUR_BENCH_COMMON_SERVICE_EVENT_H

// One event of the loopback dialog services, as the service writes it:
// a successful "result-generated" of `task_id` whose output is `name` plus
// the members of `extra`, on one line.

#include <json/json.h>

#include <string>

namespace redezur::bench {

inline std::string ServiceEvent(const std::string& task_id, const std::string& name,
                                const Json::Value& extra = Json::Value()) {
  Json::Value root;
  root["header"]["event"] = "result-generated";
  root["header"]["request_id"] = "r";
  root["header"]["status_code"] = 200;
  root["header"]["status_name"] = "Success";
  root["header"]["status_message"] = "Success";
  root["header"]["task_id"] = task_id;
  Json::Value& output = root["payload"]["output"];
  output["event"] = name;
  output["dialog_id"] = "bench-dialog";
  for (const std::string& key : extra.getMemberNames()) output[key] = extra[key];
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  return Json::writeString(writer, root);
}

}  // namespace redezur::bench

#endif  // REDEZUR_BENCH_COMMON_SERVICE_EVENT_H
