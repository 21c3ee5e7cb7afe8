// The second road of consensus messages: proposals and attestations pushed to the seed nodes
// over their HTTP API, and a waiting follower's pull of the current proposal from them. Every
// seed is asked at once, each exchange bounded by 3 s, so a call costs about 3 s at most.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/env.h"
#include "logging/logger.h"
#include "node/instance/node.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

constexpr int kSeedHttpPort = 8080;
constexpr std::chrono::seconds kSeedHttpTimeout{3};
// A push answer is not read; this only bounds what a misbehaving seed can make us take.
constexpr size_t kPushAnswerMaxBody = size_t{64} << 10;
// The cap is 10 << 20 = 10,485,760 bytes, against 65,536 for a push answer, because a pull answer
// carries a whole block and its body is parsed.
constexpr size_t kPullAnswerMaxBody = size_t{10} << 20;

// `route` must begin with a slash and carry its own query string, since it is appended as it
// stands, with no escaping.
std::string SeedUrl(const std::string& host, std::string_view route) {
  return util::Format("http://%s:%d", host, kSeedHttpPort) + std::string(route);
}

// One POST per target, all at once; the number answered with 200. Transport errors and other
// statuses are logged with `tag` ("ATTESTATION" logs statuses, "PROPOSAL" does not).
int PushToSeeds(httpclient::Client& client, const std::vector<std::string>& targets,
                std::string_view route, const std::string& body, std::string_view tag,
                bool log_status, const std::string& node, util::Clock* clock) {
  // Atomic because the tasks of several seeds may add to it at the same time.
  std::atomic<int> ok{0};
  {
    ruriro::TaskGroup group(clock);
    for (const std::string& host : targets) {
      // `host` is copied into each task, while the client, body, tag and counter are captured by
      // reference. That is sound only because the group is joined before this function returns.
      group.StartTask(
          [&, host] {
            util::Result<httpclient::Response> r =
                client.Post(SeedUrl(host, route), "application/json", body, kSeedHttpTimeout,
                            kPushAnswerMaxBody);
            // A seed that can't be reached is only logged and left out of the count; it doesn't
            // stop the pushes to the others.
            if (!r.ok()) {
              logging::Debug(logging::kCatConsensus, node,
                             "%s-HTTP-RELAY: Seed %s nicht erreichbar: %v", tag, host,
                             r.error().message());
              return;
            }
            if (r->status == 200) {
              ok.fetch_add(1);
            } else if (log_status) {
              logging::Debug(logging::kCatConsensus, node, "%s-HTTP-RELAY: Seed %s HTTP %d", tag,
                             host, r->status);
            }
          },
          "seedRelay");
    }
    // Waits for the slowest seed. After this no task can touch the captured references, and the
    // count is final.
    group.Join();
  }
  return ok.load();
}

// `proposal` has meaning only when `usable` is true. A default-built result therefore stands for
// "this seed had nothing", whatever the cause.
struct PullResult {
  bool usable = false;
  network::BlockProposalPayload proposal;
};

// Turns each kind of failure into an unusable result: transport error, status other than 200, bad
// JSON, nothing found, or a proposal that doesn't decode. The caller can then simply move on to
// the next seed.
PullResult ReadPullAnswer(const util::Result<httpclient::Response>& r) {
  PullResult out;
  if (!r.ok() || r->status != 200) return out;
  util::Result<boost::json::value> v = util::json::Parse(r->body);
  if (!v.ok() || !v->is_object()) return out;
  const boost::json::object& o = v->as_object();
  const boost::json::value* found = o.if_contains("found");
  // The type is tested before the value is read, so a "found" that is the string "true" or the
  // number 1 counts as not found.
  if (found == nullptr || !found->is_bool() || !found->as_bool()) return out;
  const boost::json::value* proposal = o.if_contains("proposal");
  if (proposal == nullptr) return out;
  util::Result<network::BlockProposalPayload> p =
      network::BlockProposalPayload::FromJson(*proposal);
  // A proposal without a block hash is refused even if it decoded.
  if (!p.ok() || p->block.hash.empty()) return out;
  out.usable = true;
  out.proposal = std::move(p).value();
  return out;
}

}  // namespace

// Gives the hosts to contact, from the hook if one is set, else from the configuration. The result
// may be empty, and callers then return without any request.
std::vector<std::string> Node::SeedRelayTargets() const {
  std::vector<std::string> hosts =
      round_hooks_.seed_hosts ? round_hooks_.seed_hosts() : config::SeedHosts();
  if (!HasManager() || !round_hooks_.own_public_ips) return hosts;
  const std::set<std::string> own = round_hooks_.own_public_ips();
  // Keeps a node that is itself a seed from calling its own API. The match is on exact text: hosts
  // {a, b, c} with own {b} leave {a, c}, but a host name is not matched against the IP behind it.
  std::erase_if(hosts, [&](const std::string& h) { return own.contains(h); });
  return hosts;
}

// Returns the hook's shared client if set, else builds a new one for each call. The result is null
// when building fails, so callers must check it before use.
std::shared_ptr<httpclient::Client> Node::SeedHttpClient() const {
  if (round_hooks_.http_client) return round_hooks_.http_client;
  util::Result<std::unique_ptr<httpclient::Client>> made = httpclient::NewClient();
  if (!made.ok()) return nullptr;
  return std::shared_ptr<httpclient::Client>(std::move(made).value());
}

void Node::RelayAttestationViaHTTP(const network::BlockAttestationPayload& att) {
  const std::vector<std::string> targets = SeedRelayTargets();
  if (targets.empty()) return;
  util::Result<std::string> payload = network::EncodePayload(att);
  if (!payload.ok()) return;
  // The encoded payload is JSON already, so it is spliced in as a nested object without quotes.
  const std::string body = "{\"attestation\":" + *payload + "}";
  std::shared_ptr<httpclient::Client> client = SeedHttpClient();
  // A missing client counts as zero successes and so takes the same warning path as a failure of
  // all seeds.
  const int ok = client == nullptr ? 0
                                   : PushToSeeds(*client, targets, "/api/attestation/relay", body,
                                                 "ATTESTATION", true, name_, clock_);
  // One accepting seed is enough: 1 of 3 is logged as relayed and counted under the success
  // metric.
  if (ok == 0) {
    logging::Warn(logging::kCatConsensus, name_,
                  "ATTESTATION-HTTP-RELAY: Alle %d Seeds fehlgeschlagen fuer Block #%d (slot=%d)",
                  targets.size(), att.block_index, att.slot);
    RecordMetric("attestation_http_relay_failed");
  } else {
    logging::Info(logging::kCatConsensus, name_,
                  "ATTESTATION-HTTP-RELAY: Block #%d an %d/%d Seeds relayed (slot=%d)",
                  att.block_index, ok, targets.size(), att.slot);
    RecordMetric("attestation_http_relay_success");
  }
}

// Blocks the caller until every seed has answered or timed out, like the attestation relay, but
// records no metric.
void Node::RelayProposalViaHTTP(const core::Block& block, const consensus::V2SlotState& slot) {
  const std::vector<std::string> targets = SeedRelayTargets();
  if (targets.empty()) return;
  network::BlockProposalPayload p;
  p.block = block;
  p.slot = slot.slot_offset;
  p.leader = slot.proposer;
  WithWallet([&](const core::Wallet& w) {
    // The signature covers the block hash, not the whole payload. It is set together with the
    // public key, so the payload never carries one without the other.
    if (util::Result<std::string> sig = w.Sign(std::string_view(block.hash)); sig.ok()) {
      p.signature = std::move(sig).value();
      p.public_key = w.public_key();
    }
  });
  util::Result<std::string> payload = network::EncodePayload(p);
  if (!payload.ok()) return;
  const std::string body = "{\"proposal\":" + *payload + "}";
  std::shared_ptr<httpclient::Client> client = SeedHttpClient();
  const int ok = client == nullptr ? 0
                                   : PushToSeeds(*client, targets, "/api/proposal/relay", body,
                                                 "PROPOSAL", false, name_, clock_);
  if (ok == 0) {
    logging::Warn(logging::kCatConsensus, name_,
                  "PROPOSAL-HTTP-RELAY: Alle %d Seeds fehlgeschlagen fuer Block #%d",
                  targets.size(), block.index);
  } else {
    logging::Info(logging::kCatConsensus, name_,
                  "PROPOSAL-HTTP-RELAY: Block #%d an %d/%d Seeds relayed (slot=%d)", block.index,
                  ok, targets.size(), slot.slot_offset);
  }
}

// Returns at the first usable answer, in order of arrival rather than of the seed list. With three
// seeds, if the first to answer has nothing and the second is usable, it returns true after two
// results. False means that no seed gave a usable one.
bool Node::PullProposalFromSeeds(uint64_t height) {
  const std::vector<std::string> targets = SeedRelayTargets();
  if (targets.empty()) return false;
  std::shared_ptr<httpclient::Client> client = SeedHttpClient();
  if (client == nullptr) return false;
  // Room for every task's one result, so no task waits after the caller has gone.
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<PullResult> results;
  };
  // Shared ownership lets slower tasks still deliver after this function has returned; the last
  // holder frees the queue.
  auto queue = std::make_shared<Queue>();
  for (const std::string& host : targets) {
    const std::string url = SeedUrl(host, util::Format("/api/proposal/current?height=%d", height));
    // Started on the node's own task set, not a local group, because a group would have to be
    // joined and an early return would then wait for the slowest seed.
    tasks_.StartTask(
        [client, queue, url] {
          // Exactly one result per task, also when the exchange faults.
          struct Deliver {
            Queue* q;
            PullResult r;
            // Runs on normal exit and on unwinding alike. If the exchange throws, `r` is still the
            // default, so an unusable result is queued and the taking loop's count holds.
            ~Deliver() {
              {
                std::lock_guard l(q->mu);
                q->results.push_back(std::move(r));
              }
              q->cv.notify_all();
            }
          } deliver{queue.get(), {}};
          deliver.r = ReadPullAnswer(client->Get(url, kSeedHttpTimeout, kPullAnswerMaxBody));
        },
        "pullProposal");
  }
  // Takes at most one result per target. The wait below has no deadline of its own, so it relies
  // on each task delivering and on the HTTP timeout.
  for (size_t taken = 0; taken < targets.size(); ++taken) {
    PullResult r;
    {
      std::unique_lock l(queue->mu);
      // The predicate covers results queued before the wait began, as well as spurious wakeups.
      queue->cv.wait(l, [&] { return !queue->results.empty(); });
      r = std::move(queue->results.front());
      queue->results.pop_front();
    }
    if (!r.usable) continue;
    InjectPulledProposal(r.proposal);
    logging::Info(logging::kCatConsensus, name_,
                  "PROPOSAL-HTTP-PULL: Block #%d erfolgreich von Seed geholt", height);
    return true;
  }
  return false;
}

// Encodes the proposal again as a block proposal message, so that it enters through the slot
// handler in message form. The peer id is left default because no peer sent it. The handler's
// outcome is not reported back to the caller.
void Node::InjectPulledProposal(const network::BlockProposalPayload& proposal) {
  if (!round_hooks_.slot_proposal_handler || proposal.block.hash.empty()) return;
  util::Result<std::string> json = network::EncodePayload(proposal);
  if (!json.ok()) return;
  network::Message m;
  m.type = std::string(network::msg::kBlockProposal);
  m.payload = std::move(json).value();
  round_hooks_.slot_proposal_handler(m, p2p::PeerId{});
}

}  // namespace zovuduv::node
