/*
 * Remembers peers between runs of a node by reading and writing a JSON cache. Loading tries the
 * versioned object first and then a bare array of strings; each failure on the way ends in an
 * empty list, not an error. Saving filters by age, sorts, truncates and then writes. Saving and
 * loading the versioned form share one ordering, and both use one path function, so a restarted
 * node finds its best-ranked peers first.
 */
#include "network/known_peers.h"

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>

#include "util/file.h"
#include "util/json.h"

namespace zovuduv::network {

namespace json = util::json;

int KnownPeerRoleRank(std::string_view role) {
  if (role == "validator-premium") return 0;
  if (role == "validator") return 1;
  if (role == "peer") return 2;
  return 3;
}

void OrderKnownPeers(std::vector<KnownPeerEntry>* entries) {
  std::stable_sort(entries->begin(), entries->end(),
                   [](const KnownPeerEntry& a, const KnownPeerEntry& b) {
                     const int ra = KnownPeerRoleRank(a.role);
                     const int rb = KnownPeerRoleRank(b.role);
                     if (ra != rb) return ra < rb;
                     return a.success_count > b.success_count;
                   });
}

std::string KnownPeersFile(const std::string& node_folder) {
  std::filesystem::path folder(node_folder);
  // With a trailing slash the filename is empty and parent_path would only strip the slash,
  // placing the cache inside the node folder.
  if (!folder.has_filename()) folder = folder.parent_path();  // "data/node1/" names node1
  return (folder.parent_path() / "known_peers.json").string();
}

namespace {

// The current form; fails for anything else, including a version of 1 or less.
util::Result<std::vector<KnownPeerEntry>> DecodeCurrent(const boost::json::value& v) {
  if (!v.is_object()) return util::Error("known peers: kein Objekt");
  const auto& o = v.as_object();
  int64_t version = 0;
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "version", &version));
  // Any version above 1 passes, not just kKnownPeersVersion, and is read by the same field rules.
  if (version <= 1) return util::Error("known peers: alte Version");
  const boost::json::array* peers = nullptr;
  ZV_RETURN_IF_ERROR(json::GetArray(o, "peers", &peers));
  std::vector<KnownPeerEntry> out;
  if (peers == nullptr) return out;
  out.reserve(peers->size());
  for (const auto& p : *peers) {
    // One bad entry fails the whole decode, so a caller never gets part of a list.
    if (!p.is_object()) return util::Error("known peers: Eintrag kein Objekt");
    const auto& po = p.as_object();
    KnownPeerEntry e;
    ZV_RETURN_IF_ERROR(json::GetString(po, "multiaddr", &e.multiaddr));
    ZV_RETURN_IF_ERROR(json::GetTime(po, "last_seen", &e.last_seen));
    ZV_RETURN_IF_ERROR(json::GetInt64(po, "success_count", &e.success_count));
    ZV_RETURN_IF_ERROR(json::GetString(po, "role", &e.role));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::vector<KnownPeerEntry> LoadKnownPeers(const std::string& node_folder, util::Clock* clock) {
  auto text = util::ReadFile(KnownPeersFile(node_folder));
  if (!text.ok()) return {};
  auto parsed = json::Parse(*text);
  if (!parsed.ok()) return {};
  if (auto current = DecodeCurrent(*parsed); current.ok()) {
    OrderKnownPeers(&*current);
    return std::move(*current);
  }
  if (!parsed->is_array()) return {};
  std::vector<KnownPeerEntry> out;
  // The list form carries no times; stamping its entries with now keeps them past the age cut of a
  // save made soon after.
  const auto now = util::TimeWithOffset::FromSysTime(clock->Now());
  for (const auto& item : parsed->as_array()) {
    if (!item.is_string()) return {};
    out.push_back({std::string(item.as_string()), now, 1, ""});
  }
  return out;
}

std::vector<std::string> LoadKnownPeersAddrs(const std::string& node_folder, util::Clock* clock) {
  std::vector<std::string> out;
  for (auto& e : LoadKnownPeers(node_folder, clock)) out.push_back(std::move(e.multiaddr));
  return out;
}

util::Result<> SaveKnownPeers(const std::string& node_folder, std::vector<KnownPeerEntry> entries,
                              util::Clock* clock) {
  // Tested before the age filter: a list which that filter empties is still written, with an empty
  // array.
  if (entries.empty()) return util::Ok();
  const auto cutoff = util::TimeWithOffset::FromSysTime(clock->Now() - kKnownPeerMaxAge);
  std::erase_if(entries, [&](const KnownPeerEntry& e) {
    return e.last_seen.unix_seconds < cutoff.unix_seconds ||
           (e.last_seen.unix_seconds == cutoff.unix_seconds && e.last_seen.nanos <= cutoff.nanos);
  });
  // Must come before the cut, which drops from the end and would otherwise lose entries regardless
  // of rank.
  OrderKnownPeers(&entries);
  if (entries.size() > kMaxKnownPeers) entries.resize(kMaxKnownPeers);

  std::string out;
  json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("version");
  w.Int(kKnownPeersVersion);
  w.Key("peers");
  w.BeginArray();
  for (const auto& e : entries) {
    w.BeginObject();
    w.Key("multiaddr");
    w.String(e.multiaddr);
    w.Key("last_seen");
    w.Time(e.last_seen);
    w.Key("success_count");
    w.Int(e.success_count);
    w.Key("role");
    w.String(e.role);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // Checked before the write, so a failed encoding leaves the existing file in place.
  ZV_RETURN_IF_ERROR(w.status());
  return util::WriteFileAtomic(KnownPeersFile(node_folder), out);
}

}  // namespace zovuduv::network
