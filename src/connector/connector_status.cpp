#include "connector/connector_status.h"

namespace qv::connector {

namespace {

JsonArray PidList(const std::vector<pid_t>& pids) {
  JsonArray list;
  for (pid_t pid : pids) list.Add(pid);
  return list;
}

}  // namespace

JsonObject ToJson(const ConnectorStatus& s) {
  JsonObject j = JsonObject::InAddedOrder();
  j.Add("installed", s.installed);
  if (!s.path.empty()) j.Add("path", s.path);
  if (!s.version.empty()) j.Add("version", s.version);
  if (!s.source.empty()) j.Add("source", s.source);
  j.Add("running", s.running);
  if (s.pid != 0) j.Add("pid", s.pid);
  if (!s.managed_by.empty()) j.Add("managed_by", s.managed_by);
  if (!s.external_pids.empty()) j.Add("external_pids", PidList(s.external_pids));
  if (!s.foreign_pids.empty()) j.Add("foreign_pids", PidList(s.foreign_pids));
  j.Add("os", s.os);
  j.Add("arch", s.arch);
  return j;
}

}  // namespace qv::connector
