/*
 * Turns a connector status into an ordered JSON object, adding keys in a fixed sequence and
 * skipping values that are unset.
 */
#include "connector/connector_status.h"

namespace qv::connector {

OrderedJson ToJson(const ConnectorStatus& s) {
  OrderedJson j = OrderedJson::object();
  // Written even when false, unlike the optional members, so a reader need not treat absence as
  // "no".
  j["installed"] = s.installed;
  if (!s.path.empty()) j["path"] = s.path;
  if (!s.version.empty()) j["version"] = s.version;
  if (!s.source.empty()) j["source"] = s.source;
  j["running"] = s.running;
  if (s.pid != 0) j["pid"] = s.pid;
  if (!s.managed_by.empty()) j["managed_by"] = s.managed_by;
  if (!s.external_pids.empty()) j["external_pids"] = s.external_pids;
  if (!s.foreign_pids.empty()) j["foreign_pids"] = s.foreign_pids;
  j["os"] = s.os;
  j["arch"] = s.arch;
  return j;
}

}  // namespace qv::connector
