/*
 * Keeps a bounded table of peer addresses in memory, mirrors it to a JSON file, and posts the
 * local nodes' own public addresses to seeds. A registration updates the table under `mu_`,
 * releases it and then asks for a save; the save copies the table and writes the copy without
 * holding up readers. `per_ip_` counts the entries of each IP and has to change together with
 * `entries_`, or the limit per IP drifts. Load is meant to run before registrations arrive, since
 * entries from the file replace those already held for the same address.
 */
#include "node/manager/seed_peer_registry.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <utility>

#include "httpclient/client.h"
#include "logging/logger.h"
#include "network/node_host.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/time_text.h"

namespace zovuduv::node {

namespace json = boost::json;

SeedPeerRegistry::SeedPeerRegistry(std::string data_dir, util::Clock* clock,
                                   ruriro::TaskGroup* tasks)
    : data_dir_(std::move(data_dir)), clock_(clock), tasks_(tasks) {}

std::string SeedPeerRegistry::path() const {
  return (std::filesystem::path(data_dir_) / kPeerRegistryFile).string();
}

std::string SeedPeerRegistry::AddressIP(std::string_view multiaddr) {
  for (std::string_view prefix : {"/ip4/", "/ip6/"}) {
    if (!multiaddr.starts_with(prefix)) continue;
    std::string_view rest = multiaddr.substr(prefix.size());
    return std::string(rest.substr(0, rest.find('/')));
  }
  return {};
}

// The IP is read from the key before the entry is erased, as `it` is invalid afterwards. A counter
// that reaches 0 is removed, so `per_ip_` has no IP without entries.
void SeedPeerRegistry::EraseLocked(std::map<std::string, RegisteredPeerEntry>::iterator it) {
  auto ip = per_ip_.find(AddressIP(it->first));
  if (ip != per_ip_.end() && --ip->second == 0) per_ip_.erase(ip);
  entries_.erase(it);
}

void SeedPeerRegistry::Load() {
  if (data_dir_.empty()) return;
  util::Result<std::string> text = util::ReadFile(path());
  if (!text.ok()) return;
  util::Result<json::value> v = util::json::Parse(*text);
  if (!v.ok() || !v->is_array()) return;
  // Entries are collected here first: one malformed element returns before the table is touched,
  // so a file is taken as a whole or not at all.
  std::vector<RegisteredPeerEntry> loaded;
  for (const json::value& e : v->get_array()) {
    const json::object* o = e.if_object();
    if (o == nullptr) return;
    RegisteredPeerEntry entry;
    util::TimeWithOffset seen;
    if (!util::json::GetString(*o, "multiaddr", &entry.multiaddr).ok() ||
        !util::json::GetString(*o, "node_name", &entry.node_name).ok() ||
        !util::json::GetString(*o, "role", &entry.role).ok() ||
        !util::json::GetTime(*o, "last_seen", &seen).ok()) {
      return;
    }
    util::Result<util::WallTime> tp = seen.ToSysTime();
    if (!tp.ok()) return;
    entry.last_seen = *tp;
    loaded.push_back(std::move(entry));
  }
  const util::WallTime cutoff = clock_->Now() - kPeerRegistryMaxAge;
  util::WriterLock lock(&mu_);
  for (RegisteredPeerEntry& e : loaded) {
    if (e.multiaddr.empty() || e.last_seen <= cutoff) continue;
    auto it = entries_.find(e.multiaddr);
    // An address listed twice keeps its later entry. The counter stays as it is, because the
    // number of entries does not change.
    if (it != entries_.end()) {
      it->second = std::move(e);
      continue;
    }
    // The bounds hold for a file written by hand as well.
    const std::string ip = AddressIP(e.multiaddr);
    // The total is tested first, so a full table never reaches `per_ip_[ip]`, which would insert a
    // zero counter for an unknown IP.
    if (entries_.size() >= kPeerRegistryMaxEntries || per_ip_[ip] >= kPeerRegistryMaxPerIP) {
      continue;
    }
    ++per_ip_[ip];
    // The key is copied out before `e` is moved, since the map needs the text both as key and
    // inside the entry.
    std::string key = e.multiaddr;
    entries_.emplace(std::move(key), std::move(e));
  }
}

util::Result<> SeedPeerRegistry::Save() {
  // Without a data folder the registry lives in memory only; it never writes to the working
  // folder.
  if (data_dir_.empty()) return util::Error("kein Datenverzeichnis gesetzt");
  // Held from before the snapshot until the write is done. Otherwise a slower caller could put an
  // older snapshot over a newer one. `mu_` is taken inside it, for the copy alone, so a slow disk
  // does not block registrations.
  util::MutexLock file(&file_mu_);
  std::vector<RegisteredPeerEntry> snapshot;
  {
    util::ReaderLock lock(&mu_);
    snapshot.reserve(entries_.size());
    for (const auto& [addr, e] : entries_) snapshot.push_back(e);
  }
  std::string out;
  util::json::Writer w(&out, 2);
  w.BeginArray();
  for (const RegisteredPeerEntry& e : snapshot) {
    w.BeginObject();
    w.Key("multiaddr");
    w.String(e.multiaddr);
    w.Key("node_name");
    w.String(e.node_name);
    w.Key("role");
    w.String(e.role);
    w.Key("last_seen");
    w.Time(util::ToLocal(e.last_seen));
    w.EndObject();
  }
  w.EndArray();
  // A failed serialisation returns here, which leaves the previous file untouched.
  ZV_RETURN_IF_ERROR(w.status());
  return util::WriteFileAtomic(path(), out, util::kPublicFileMode);
}

bool SeedPeerRegistry::Register(const std::string& multiaddr, const std::string& node_name,
                                const std::string& role) {
  if (multiaddr.empty()) return false;
  {
    util::WriterLock lock(&mu_);
    auto it = entries_.find(multiaddr);
    // The limits apply to new addresses alone. The counter is looked up with find, so that a
    // refusal leaves no empty counter behind, and a new entry gets its name, role and time from
    // the lines it shares with a refresh.
    if (it == entries_.end()) {
      const std::string ip = AddressIP(multiaddr);
      auto count = per_ip_.find(ip);
      if (entries_.size() >= kPeerRegistryMaxEntries ||
          (count != per_ip_.end() && count->second >= kPeerRegistryMaxPerIP)) {
        return false;
      }
      ++per_ip_[ip];
      it = entries_.emplace(multiaddr, RegisteredPeerEntry{multiaddr, {}, {}, {}}).first;
    }
    it->second.node_name = node_name;
    it->second.role = role;
    it->second.last_seen = clock_->Now();
  }
  // Called after `mu_` is released: without a task group the save runs right here, and Save takes
  // `mu_` again, which would deadlock.
  ScheduleSave();
  return true;
}

std::vector<RegisteredPeerEntry> SeedPeerRegistry::GetAll(util::Nanos max_age) const {
  const util::WallTime cutoff = clock_->Now() - max_age;
  std::vector<RegisteredPeerEntry> out;
  util::ReaderLock lock(&mu_);
  for (const auto& [addr, e] : entries_) {
    // An entry exactly `max_age` old is left out.
    if (e.last_seen > cutoff) out.push_back(e);
  }
  return out;
}

void SeedPeerRegistry::Sweep() {
  const util::WallTime cutoff = clock_->Now() - kPeerRegistryMaxAge;
  util::WriterLock lock(&mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The successor is fetched first, because erasing invalidates `it`. The sweep changes memory
    // alone; the file follows with the next save.
    auto next = std::next(it);
    if (it->second.last_seen < cutoff) EraseLocked(it);
    it = next;
  }
}

size_t SeedPeerRegistry::size() const {
  util::ReaderLock lock(&mu_);
  return entries_.size();
}

bool SeedPeerRegistry::saving() const {
  util::MutexLock lock(&save_mu_);
  return save_running_;
}

void SeedPeerRegistry::ScheduleSave() {
  {
    util::MutexLock lock(&save_mu_);
    // Marked before the check for a running save: that save sees the flag under the same lock and
    // goes round once more, so this caller can leave without its change being lost.
    dirty_ = true;
    if (save_running_) return;
    save_running_ = true;
  }
  if (tasks_ == nullptr) {
    RunSaves();
    return;
  }
  tasks_->StartTask([this] { RunSaves(); }, "peer-registry-save");
}

void SeedPeerRegistry::RunSaves() {
  while (true) {
    {
      util::MutexLock lock(&save_mu_);
      // Finding nothing to write and giving up the running state happen under one lock. With a gap
      // between them a registration could see a running save that no longer looks at the flag.
      if (!dirty_) {
        save_running_ = false;
        return;
      }
      // Cleared before the snapshot is taken, so a registration made during the write sets it
      // again and gets another pass. A failed write is logged and not repeated until something
      // registers again.
      dirty_ = false;
    }
    if (util::Result<> r = Save(); !r.ok()) {
      logging::Debug(logging::kCatP2P, "Registry",
                     "peer_registry.json speichern fehlgeschlagen: %v", r.error());
    }
  }
}

bool IsPushableSelfAddr(std::string_view multiaddr) {
  if (Manager::IsSeedFilteredAddr(multiaddr)) return false;
  for (std::string_view prefix :
       {"/ip4/10.", "/ip4/192.168.", "/ip4/127.", "/ip4/0.", "/ip6/::1", "/ip6/fe80"}) {
    if (multiaddr.starts_with(prefix)) return false;
  }
  // Covers 172.16. to 172.31.; 172.15. and 172.32. pass. The closing dot makes the number match as
  // a whole.
  for (int second = 16; second <= 31; ++second) {
    if (multiaddr.starts_with(util::Format("/ip4/172.%d.", second))) return false;
  }
  return true;
}

// Two nodes with public addresses and three targets start six requests. The result counts requests
// started, not accepted, and nodes without a host or a pushable address add nothing.
int PushSelfToSeeds(const std::vector<std::shared_ptr<Node>>& nodes,
                    const std::vector<std::string>& targets, httpclient::Client* client,
                    ruriro::TaskGroup* tasks) {
  if (client == nullptr || tasks == nullptr) return 0;
  int started = 0;
  for (const std::shared_ptr<Node>& node : nodes) {
    network::NodeHost* host = node->host();
    if (host == nullptr) continue;
    std::vector<std::string> addrs;
    for (std::string& a : host->GetMultiaddrs()) {
      if (IsPushableSelfAddr(a)) addrs.push_back(std::move(a));
    }
    if (addrs.empty()) continue;
    std::string body;
    util::json::Writer w(&body);
    w.BeginObject();
    w.Key("addrs");
    w.StringList(addrs);
    w.Key("node_name");
    w.String(node->name());
    w.Key("role");
    w.String(node->role());
    w.EndObject();
    if (!w.ok()) continue;
    for (const std::string& target : targets) {
      // The URL and body are copied into the task, which outlives this loop. The client is
      // captured as a plain pointer, so it must live until the tasks have ended.
      tasks->StartTask(
          [client, url = target + "/api/network/register-peer", body] {
            // The answer tells nothing the next push would not; a failure waits for it.
            (void)client->Post(url, "application/json", body, kPeerRegistryPushTimeout, 4096);
          },
          "peer-registry-post");
      ++started;
    }
    logging::Debug(logging::kCatP2P, node->name(), "Peer-Registry Push: %d Adressen an %d Seeds",
                   addrs.size(), targets.size());
  }
  return started;
}

}  // namespace zovuduv::node
