#include "core/peer_report/peer_report.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <utility>

#include "core/wallet/wallet.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace json = util::json;

namespace {

// The first block inside the window that ends at `height`.
uint64_t WindowStart(uint64_t height) {
  return height > kPeerReportWindowBlocks ? height - kPeerReportWindowBlocks : 0;
}

util::Result<PeerReportData> DecodeReport(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  PeerReportData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "reporter", &d.reporter));
  ZV_RETURN_IF_ERROR(json::GetString(o, "target", &d.target));
  ZV_RETURN_IF_ERROR(json::GetString(o, "target_address", &d.target_address));
  ZV_RETURN_IF_ERROR(json::GetString(o, "category", &d.category));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "observations", &d.observations));
  ZV_RETURN_IF_ERROR(json::GetDouble(o, "avg_latency_ms", &d.avg_latency_ms));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "integrity_violations", &d.integrity_violations));
  ZV_RETURN_IF_ERROR(json::GetDouble(o, "last_seen_minutes_ago", &d.last_seen_minutes_ago));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "missed_rounds", &d.missed_rounds));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "block_height", &d.block_height));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "timestamp", &d.timestamp));
  return d;
}

util::Result<SlashData> DecodeSlash(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(const boost::json::object o, json::ParseObject(text));
  SlashData d;
  ZV_RETURN_IF_ERROR(json::GetString(o, "reason", &d.reason));
  ZV_RETURN_IF_ERROR(json::GetString(o, "validator_name", &d.validator_name));
  ZV_RETURN_IF_ERROR(json::GetString(o, "validator_address", &d.validator_address));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "slash_percent", &d.slash_percent));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "slashed_amount", &d.slashed_amount));
  ZV_RETURN_IF_ERROR(json::GetInt64(o, "reporter_count", &d.reporter_count));
  ZV_RETURN_IF_ERROR(json::GetStringList(o, "reporters", &d.reporters));
  ZV_RETURN_IF_ERROR(json::GetUint64(o, "block_height", &d.block_height));
  return d;
}

}  // namespace

int64_t SlashPercent(std::string_view category) {
  if (category == kReportIntegrityFail) return 50;
  if (category == kReportMissedLeader) return 15;
  return 5;  // "offline", "latency_high" and anything else
}

std::string PeerReportData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("reporter");
  w.String(reporter);
  w.Key("target");
  w.String(target);
  w.Key("target_address");
  w.String(target_address);
  w.Key("category");
  w.String(category);
  w.Key("observations");
  w.Uint(observations);
  if (avg_latency_ms != 0) {
    w.Key("avg_latency_ms");
    w.Double(avg_latency_ms);
  }
  if (integrity_violations != 0) {
    w.Key("integrity_violations");
    w.Uint(integrity_violations);
  }
  if (last_seen_minutes_ago != 0) {
    w.Key("last_seen_minutes_ago");
    w.Double(last_seen_minutes_ago);
  }
  if (missed_rounds != 0) {
    w.Key("missed_rounds");
    w.Uint(missed_rounds);
  }
  w.Key("block_height");
  w.Uint(block_height);
  w.Key("timestamp");
  w.Int(timestamp);
  w.EndObject();
  return out;
}

util::Result<PeerReportData> ParsePeerReportData(std::string_view text) {
  util::Result<PeerReportData> d = DecodeReport(text);
  if (!d.ok()) return util::Errorf("ungueltige PeerReportData: %w", d.error());
  return d;
}

void SlashData::WriteJson(json::Writer* w) const {
  w->BeginObject();
  w->Key("reason");
  w->String(reason);
  w->Key("validator_name");
  w->String(validator_name);
  w->Key("validator_address");
  w->String(validator_address);
  w->Key("slash_percent");
  w->Int(slash_percent);
  w->Key("slashed_amount");
  w->Uint(slashed_amount);
  w->Key("reporter_count");
  w->Int(reporter_count);
  w->Key("reporters");
  if (reporters.empty()) {
    w->Null();
  } else {
    w->StringList(reporters);
  }
  w->Key("block_height");
  w->Uint(block_height);
  w->EndObject();
}

std::string SlashData::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJson(&w);
  return out;
}

util::Result<SlashData> ParseSlashData(std::string_view text) {
  util::Result<SlashData> d = DecodeSlash(text);
  if (!d.ok()) return util::Errorf("ungueltige SlashData: %w", d.error());
  return d;
}

std::string PeerReportStatus::ToJSON() const {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("total_reports");
  w.Int(total_reports);
  w.Key("total_slashings");
  w.Int(total_slashings);
  w.Key("recent_slashings");
  w.BeginArray();
  for (const SlashData& s : recent_slashings) s.WriteJson(&w);
  w.EndArray();
  w.Key("reports_by_target");
  w.BeginObject();
  for (const auto& [target, count] : reports_by_target) {
    w.Key(target);
    w.Int(count);
  }
  w.EndObject();
  w.EndObject();
  return out;
}

PeerReportAggregator::PeerReportAggregator(const PeerReportAggregator& other) {
  util::ReaderLock lock(&other.mu_);
  reports_ = other.reports_;
  last_slash_block_ = other.last_slash_block_;
  slash_history_ = other.slash_history_;
}

PeerReportAggregator& PeerReportAggregator::operator=(const PeerReportAggregator& other) {
  if (this == &other) return *this;
  // Never two manager locks at once: copy out under the source's lock, then swap in.
  decltype(reports_) reports;
  decltype(last_slash_block_) last_slash_block;
  std::vector<SlashData> slash_history;
  {
    util::ReaderLock lock(&other.mu_);
    reports = other.reports_;
    last_slash_block = other.last_slash_block_;
    slash_history = other.slash_history_;
  }
  util::WriterLock lock(&mu_);
  reports_ = std::move(reports);
  last_slash_block_ = std::move(last_slash_block);
  slash_history_ = std::move(slash_history);
  return *this;
}

bool PeerReportAggregator::AddReport(std::string_view target, std::string_view category,
                                     std::string_view reporter, uint64_t block) {
  util::WriterLock lock(&mu_);
  auto& reporters = reports_[std::string(target)][std::string(category)];
  const auto [it, inserted] = reporters.insert_or_assign(std::string(reporter), block);
  return inserted;
}

std::optional<std::vector<std::string>> PeerReportAggregator::CheckSlashQuorum(
    std::string_view target, std::string_view category, uint64_t height) const {
  util::ReaderLock lock(&mu_);
  if (const auto last = last_slash_block_.find(target);
      last != last_slash_block_.end() && height < last->second + kSlashCooldownBlocks) {
    return std::nullopt;
  }
  const auto t = reports_.find(target);
  if (t == reports_.end()) return std::nullopt;
  const auto c = t->second.find(category);
  if (c == t->second.end()) return std::nullopt;
  const uint64_t start = WindowStart(height);
  // The map keeps reporters in address order, which the slash record then shows.
  std::vector<std::string> reporters;
  for (const auto& [reporter, block] : c->second) {
    if (block >= start) reporters.push_back(reporter);
  }
  if (reporters.size() < kSlashQuorumMinReporters) return std::nullopt;
  return reporters;
}

void PeerReportAggregator::RecordSlash(std::string_view target, uint64_t height, SlashData record) {
  util::WriterLock lock(&mu_);
  last_slash_block_.insert_or_assign(std::string(target), height);
  slash_history_.push_back(std::move(record));
  if (const auto it = reports_.find(target); it != reports_.end()) reports_.erase(it);
}

void PeerReportAggregator::PruneOldReports(uint64_t height) {
  const uint64_t start = WindowStart(height);
  util::WriterLock lock(&mu_);
  for (auto t = reports_.begin(); t != reports_.end();) {
    for (auto c = t->second.begin(); c != t->second.end();) {
      std::erase_if(c->second, [start](const auto& kv) { return kv.second < start; });
      c = c->second.empty() ? t->second.erase(c) : std::next(c);
    }
    t = t->second.empty() ? reports_.erase(t) : std::next(t);
  }
}

int64_t PeerReportAggregator::GetReportCount(std::string_view target) const {
  util::ReaderLock lock(&mu_);
  const auto t = reports_.find(target);
  if (t == reports_.end()) return 0;
  int64_t n = 0;
  for (const auto& [category, reporters] : t->second) n += static_cast<int64_t>(reporters.size());
  return n;
}

std::vector<SlashData> PeerReportAggregator::GetSlashHistory(int n) const {
  util::ReaderLock lock(&mu_);
  size_t count = slash_history_.size();
  if (n > 0 && static_cast<size_t>(n) < count) count = static_cast<size_t>(n);
  return std::vector<SlashData>(slash_history_.rbegin(), slash_history_.rbegin() + count);
}

std::optional<uint64_t> PeerReportAggregator::GetLastSlashBlock(std::string_view target) const {
  util::ReaderLock lock(&mu_);
  const auto it = last_slash_block_.find(target);
  if (it == last_slash_block_.end()) return std::nullopt;
  return it->second;
}

PeerReportStatus PeerReportAggregator::GetPeerReportStatus() const {
  util::ReaderLock lock(&mu_);
  PeerReportStatus s;
  s.total_slashings = static_cast<int64_t>(slash_history_.size());
  const size_t recent = std::min<size_t>(slash_history_.size(), 10);
  s.recent_slashings.assign(slash_history_.rbegin(), slash_history_.rbegin() + recent);
  for (const auto& [target, by_category] : reports_) {
    int64_t n = 0;
    for (const auto& [category, reporters] : by_category) {
      n += static_cast<int64_t>(reporters.size());
    }
    s.reports_by_target.emplace(target, n);
    s.total_reports += n;
  }
  return s;
}

util::Result<Transaction> CreatePeerReportTX(const Wallet& producer,
                                             std::string_view target_address,
                                             const PeerReportData& report, int64_t timestamp) {
  Transaction tx;
  tx.type = std::string(kTxPeerReport);
  tx.from = producer.address();
  tx.to = std::string(target_address);
  tx.timestamp = timestamp;
  tx.data = report.ToJSON();
  tx.hash = tx.CalculateHash();
  ZV_RETURN_IF_ERROR(producer.SignTransaction(&tx));
  return tx;
}

Transaction CreateSlashTX(std::string_view target_address, uint64_t amount, const SlashData& slash,
                          int64_t timestamp) {
  Transaction tx;
  tx.type = std::string(kTxSlash);
  tx.to = std::string(target_address);
  tx.amount = amount;
  tx.timestamp = timestamp;
  tx.data = slash.ToJSON();
  tx.hash = tx.CalculateHash();
  return tx;
}

}  // namespace zovuduv::core
