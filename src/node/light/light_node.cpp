#include "node/light/light_node.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "config/node_config.h"
#include "core/headerchain/headerchain.h"
#include "logging/logger.h"
#include "network/messages.h"
#include "network/protocol.h"
#include "node/instance/node.h"
#include "node/manager/manager.h"
#include "util/format.h"

namespace zovuduv::node {
namespace {

class LightRouter;

// A header request on its way: to whom, from which height, until when an answer counts.
struct OpenHeaderRequest {
  p2p::PeerId peer;
  uint64_t from = 0;
  util::MonoTime deadline{};
};

// One RequestMerkleProof call waiting for its answer.
struct ProofWaiter {
  p2p::PeerId peer;
  std::optional<network::MerkleProofPayload> answer;
};

std::string ProofKey(uint64_t index, std::string_view tx_hash) {
  return util::Format("%d:%s", index, tx_hash);
}

// A block hash as this chain writes it: 64 lower-case hex digits.
bool IsBlockHash(std::string_view h) {
  return h.size() == 64 && std::all_of(h.begin(), h.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The first header of `batch` that breaks the rules a header can be checked by without its
// block (the form of its hash, timestamps against the clock and the header before it), and why;
// links and the genesis block are the header chain's own checks.
std::optional<std::pair<size_t, std::string>> FirstBadHeader(
    std::span<const core::BlockHeader> batch, std::optional<core::BlockHeader> before,
    int64_t now) {
  for (size_t i = 0; i < batch.size(); ++i) {
    const core::BlockHeader& h = batch[i];
    if (!IsBlockHash(h.hash)) {
      return std::pair{i, util::Format("header #%d: hash ungueltig", h.index)};
    }
    if (h.timestamp > now + kMaxHeaderFutureSeconds) {
      return std::pair{i, util::Format("header #%d: Zeitstempel %ds in der Zukunft", h.index,
                                       h.timestamp - now)};
    }
    if (h.index >= 2 && before && before->index + 1 == h.index &&
        h.timestamp - before->timestamp < kMinHeaderSpacingSeconds) {
      return std::pair{i, util::Format("header #%d: %ds nach dem vorigen (min %ds)", h.index,
                                       h.timestamp - before->timestamp, kMinHeaderSpacingSeconds)};
    }
    before = h;
  }
  return std::nullopt;
}

class LightNodeImpl final : public LightNode, public std::enable_shared_from_this<LightNodeImpl> {
 public:
  LightNodeImpl(std::string name, std::string folder, std::shared_ptr<Node> ride,
                util::Clock* clock)
      : name_(std::move(name)), folder_(std::move(folder)), ride_(std::move(ride)), clock_(clock) {
    // A file that cannot be read or does not hold a valid chain gives an empty one.
    auto loaded = core::LoadHeaderChain(folder_);
    headers_ = loaded.ok() ? std::move(loaded).value() : std::make_unique<core::HeaderChain>();
    if (!loaded.ok()) {
      logging::Warn(logging::kCatP2P, name_, "Header-Kette nicht geladen, leer begonnen: %v",
                    loaded.error());
    }
  }

  const std::string& name() const override { return name_; }

  LightNodeStatus GetStatus() const override {
    LightNodeStatus s;
    s.name = name_;
    s.role = std::string(config::kRoleLightClient);
    s.mode = std::string(config::kRoleLightClient);
    s.header_height = headers_->Height();
    {
      util::MutexLock l(&sync_mu_);
      s.syncing = syncing_;
      if (last_sync_)
        s.last_sync =
            std::chrono::floor<std::chrono::seconds>(last_sync_->time_since_epoch()).count();
    }
    if (network::NodeHost* host = Host()) {
      s.peer_count = static_cast<int64_t>(host->tables().GetConnectedPeers().size());
    }
    return s;
  }

  util::Result<bool> VerifyTransaction(uint64_t block_index, std::string_view tx_hash) override {
    std::vector<core::MerkleProofNode> proof;
    if (core::Blockchain* chain = ride_ ? ride_->chain() : nullptr) {
      auto local = chain->GetMerkleProof(block_index, tx_hash);
      if (!local.ok()) {
        return util::Errorf("proof vom lokalen node fehlgeschlagen: %w", local.error());
      }
      proof = std::move(local->proof);
    } else {
      ZV_ASSIGN_OR_RETURN(network::MerkleProofPayload answer,
                          RequestMerkleProof(block_index, tx_hash));
      if (!answer.found) return util::Errorf("TX %s nicht in Block #%d", tx_hash, block_index);
      proof = std::move(answer.proof);
    }
    return headers_->VerifyTxInclusion(block_index, tx_hash, proof);
  }

  void Stop() override {
    stop_.request_stop();
    util::MutexLock l(&proof_mu_);
    proof_cv_.notify_all();
  }

  // Starts the header loop on the manager's tasks: a request at once, then one per interval,
  // until Stop or the manager's stop.
  void StartSync(ruriro::TaskGroup& tasks, util::Nanos interval) {
    std::shared_ptr<LightNodeImpl> self = shared_from_this();
    tasks.StartTask(
        [self, interval](std::stop_token group) {
          std::stop_source& own = self->stop_;
          std::stop_callback link(group, [&own] { own.request_stop(); });
          const std::stop_token stop = own.get_token();
          util::MonoTime next = self->clock_->MonotonicNow();
          while (!stop.stop_requested()) {
            self->RequestHeaders();
            next += interval;
            if (!self->clock_->SleepUntil(next, stop)) break;
          }
        },
        "light-sync-" + name_);
    logging::Info(logging::kCatP2P, name_, "Light-Client Header-Sync gestartet (interval=%s)",
                  interval);
  }

  // One pass of the header loop.
  void RequestHeaders() ZV_EXCLUDES(sync_mu_, request_mu_) {
    network::NodeHost* host = Host();
    network::ProtocolHandler* proto = Proto();
    if (host == nullptr || proto == nullptr) return;
    {
      util::MutexLock l(&sync_mu_);
      if (syncing_) return;
      syncing_ = true;
    }
    struct EndPass {
      LightNodeImpl* self;
      ~EndPass() {
        util::MutexLock l(&self->sync_mu_);
        self->syncing_ = false;
        self->last_sync_ = self->clock_->Now();
      }
    } end{this};
    const uint64_t height = headers_->Height();
    const std::optional<p2p::PeerId> peer = FirstPeer(*host);
    if (!peer) {
      logging::Debug(logging::kCatP2P, name_, "Light-Client: keine Peers verbunden");
      return;
    }
    auto m = proto->CreateMessage(network::msg::kGetHeaders,
                                  network::GetHeadersPayload{height, kMaxHeadersPerRequest});
    if (!m.ok()) {
      logging::Warn(logging::kCatP2P, name_, "GetHeaders-Message erstellen fehlgeschlagen: %v",
                    m.error());
      return;
    }
    {
      // Open before sending: the answer may be back before SendMessage returns.
      util::MutexLock l(&request_mu_);
      open_ = OpenHeaderRequest{*peer, height, clock_->MonotonicNow() + kHeaderAnswerWindow};
    }
    if (auto sent = proto->SendMessage(*peer, *m); !sent.ok()) {
      logging::Warn(logging::kCatP2P, name_, "GetHeaders senden fehlgeschlagen: %v", sent.error());
      util::MutexLock l(&request_mu_);
      open_.reset();
      return;
    }
    logging::Debug(logging::kCatP2P, name_, "Light-Client: Header ab Hoehe %d angefordert", height);
  }

  // Whether this node's open request went to `from` and its answer still counts; `exact`:
  // only when it asked from `first` on (kNoIndex: an empty answer, which matches none).
  static constexpr uint64_t kNoIndex = UINT64_MAX;
  bool HasOpenRequest(const p2p::PeerId& from, uint64_t first, bool exact) const
      ZV_EXCLUDES(request_mu_) {
    util::MutexLock l(&request_mu_);
    if (!open_ || open_->peer != from || clock_->MonotonicNow() > open_->deadline) return false;
    return !exact || (first != kNoIndex && first == open_->from);
  }

  // Takes a "headers" answer: closes the open request to `from`, then adds what fits.
  bool TakeHeaders(const network::HeadersPayload& answer, const p2p::PeerId& from)
      ZV_EXCLUDES(request_mu_) {
    {
      util::MutexLock l(&request_mu_);
      if (!open_ || open_->peer != from || clock_->MonotonicNow() > open_->deadline) return false;
      open_.reset();
    }
    AddHeaders(answer.headers);
    return true;
  }

  void AddHeaders(std::span<const core::BlockHeader> got) {
    if (got.empty()) return;
    std::span<const core::BlockHeader> batch =
        got.first(std::min(got.size(), static_cast<size_t>(kMaxHeadersPerRequest)));
    // Headers we hold already are not looked at again; the checks start at our height.
    const uint64_t height = headers_->Height();
    size_t start = 0;
    while (start < batch.size() && batch[start].index < height) ++start;
    std::optional<util::Error> bad;
    if (auto first_bad =
            FirstBadHeader(batch.subspan(start), headers_->LastHeader(), clock_->UnixSeconds())) {
      bad = util::Error(first_bad->second);
      batch = batch.first(start + first_bad->first);
    }
    const core::AddHeadersResult r = headers_->AddHeaders(batch);
    if (r.error) bad = r.error;
    if (bad) {
      logging::Warn(logging::kCatP2P, name_, "Headers hinzufuegen fehlgeschlagen: %v", *bad);
      return;
    }
    if (r.added == 0) return;
    logging::Info(logging::kCatP2P, name_, "Light-Client: %d neue Headers (Hoehe: %d)", r.added,
                  headers_->Height());
    if (auto saved = headers_->Save(folder_); !saved.ok()) {
      logging::Warn(logging::kCatP2P, name_, "headerchain.json speichern fehlgeschlagen: %v",
                    saved.error());
    }
  }

  // Hands a "merkle_proof" answer to every request of ours waiting under its key that asked
  // `from`.
  void OfferProof(const network::MerkleProofPayload& answer, const p2p::PeerId& from)
      ZV_EXCLUDES(proof_mu_) {
    if (answer.proof.size() > kMaxProofSteps) return;
    const std::string key = ProofKey(answer.block_index, answer.tx_hash);
    util::MutexLock l(&proof_mu_);
    bool handed = false;
    for (auto [it, end] = waiting_.equal_range(key); it != end; ++it) {
      ProofWaiter* w = it->second;
      if (w->peer == from && !w->answer) {
        w->answer = answer;
        handed = true;
      }
    }
    if (handed) proof_cv_.notify_all();
  }

  util::Result<network::MerkleProofPayload> RequestMerkleProof(uint64_t block_index,
                                                               std::string_view tx_hash)
      ZV_EXCLUDES(proof_mu_) {
    network::NodeHost* host = Host();
    network::ProtocolHandler* proto = Proto();
    if (host == nullptr || proto == nullptr) return util::Error("P2P nicht initialisiert");
    const std::optional<p2p::PeerId> peer = FirstPeer(*host);
    if (!peer) return util::Error("keine Peers verbunden");
    const std::string key = ProofKey(block_index, tx_hash);
    ProofWaiter waiter{*peer, std::nullopt};
    std::multimap<std::string, ProofWaiter*>::iterator entry;
    {
      util::MutexLock l(&proof_mu_);
      entry = waiting_.emplace(key, &waiter);
    }
    struct Leave {
      LightNodeImpl* self;
      std::multimap<std::string, ProofWaiter*>::iterator entry;
      ~Leave() {
        util::MutexLock l(&self->proof_mu_);
        self->waiting_.erase(entry);
      }
    } leave{this, entry};
    auto m =
        proto->CreateMessage(network::msg::kGetMerkleProof,
                             network::GetMerkleProofPayload{block_index, std::string(tx_hash)});
    if (!m.ok()) return util::Errorf("message erstellen fehlgeschlagen: %w", m.error());
    if (auto sent = proto->SendMessage(*peer, *m); !sent.ok()) {
      return util::Errorf("request senden fehlgeschlagen: %w", sent.error());
    }
    const std::stop_token stop = stop_.get_token();
    util::UniqueLock lock(&proof_mu_);
    clock_->WaitFor(lock.native(), proof_cv_, kProofTimeout, [&]() ZV_NO_THREAD_SAFETY_ANALYSIS {
      return waiter.answer.has_value() || stop.stop_requested();
    });
    if (waiter.answer) return std::move(*waiter.answer);
    if (stop.stop_requested()) return util::Error("light-node gestoppt");
    return util::Error("merkle-proof timeout (10s)");
  }

  const std::shared_ptr<Node>& ride() const { return ride_; }

 private:
  network::NodeHost* Host() const { return ride_ ? ride_->host() : nullptr; }
  network::ProtocolHandler* Proto() const { return ride_ ? ride_->protocol() : nullptr; }
  // The connected peer with the lowest identity: the table has no order of its own.
  static std::optional<p2p::PeerId> FirstPeer(network::NodeHost& host) {
    std::optional<p2p::PeerId> best;
    for (const network::PeerInfo& p : host.tables().GetConnectedPeers()) {
      if (!best || p.id < *best) best = p.id;
    }
    return best;
  }

  const std::string name_;
  const std::string folder_;
  const std::shared_ptr<Node> ride_;  // null: no full node with a host
  util::Clock* const clock_;
  std::unique_ptr<core::HeaderChain> headers_;  // set once in the constructor
  std::stop_source stop_;

  mutable util::Mutex sync_mu_;
  bool syncing_ ZV_GUARDED_BY(sync_mu_) = false;
  std::optional<util::WallTime> last_sync_ ZV_GUARDED_BY(sync_mu_);

  mutable util::Mutex request_mu_;
  std::optional<OpenHeaderRequest> open_ ZV_GUARDED_BY(request_mu_);

  util::Mutex proof_mu_;
  std::condition_variable proof_cv_;
  std::multimap<std::string, ProofWaiter*> waiting_ ZV_GUARDED_BY(proof_mu_);
};

// The answers of one full node's protocol handler, handed to the light nodes riding on it.
class LightRouter {
 public:
  void Add(const std::shared_ptr<LightNodeImpl>& node) ZV_EXCLUDES(mu_) {
    util::MutexLock l(&mu_);
    std::erase_if(nodes_, [](const std::weak_ptr<LightNodeImpl>& w) { return w.expired(); });
    nodes_.push_back(node);
  }

  void OnHeaders(const network::Message& m, const p2p::PeerId& from) {
    auto answer = m.PayloadAs<network::HeadersPayload>();
    const std::vector<std::shared_ptr<LightNodeImpl>> nodes = Nodes();
    if (!answer.ok()) {
      for (const auto& n : nodes) {
        if (n->HasOpenRequest(from, LightNodeImpl::kNoIndex, false)) {
          logging::Warn(logging::kCatP2P, n->name(), "Headers-Payload ungueltig: %v",
                        answer.error());
          return;
        }
      }
      return;
    }
    const uint64_t first =
        answer->headers.empty() ? LightNodeImpl::kNoIndex : answer->headers.front().index;
    // The node that asked from the answer's first index, else any that asked this peer.
    for (bool exact : {true, false}) {
      for (const auto& n : nodes) {
        if (n->HasOpenRequest(from, first, exact) && n->TakeHeaders(*answer, from)) return;
      }
    }
    logging::Debug(logging::kCatP2P, "Light-Client", "Unangeforderte Headers von %s verworfen",
                   from.ToString().substr(0, 12));
  }

  void OnProof(const network::Message& m, const p2p::PeerId& from) {
    auto answer = m.PayloadAs<network::MerkleProofPayload>();
    if (!answer.ok()) {
      logging::Warn(logging::kCatP2P, "Light-Client", "MerkleProof-Payload ungueltig: %v",
                    answer.error());
      return;
    }
    for (const auto& n : Nodes()) n->OfferProof(*answer, from);
  }

 private:
  std::vector<std::shared_ptr<LightNodeImpl>> Nodes() const ZV_EXCLUDES(mu_) {
    util::MutexLock l(&mu_);
    std::vector<std::shared_ptr<LightNodeImpl>> out;
    for (const auto& w : nodes_) {
      if (auto n = w.lock()) out.push_back(std::move(n));
    }
    return out;
  }

  mutable util::Mutex mu_;
  std::vector<std::weak_ptr<LightNodeImpl>> nodes_ ZV_GUARDED_BY(mu_);
};

}  // namespace

struct LightNodeService::Routers {
  struct Entry {
    std::weak_ptr<Node> node;
    std::shared_ptr<LightRouter> router;
  };
  util::Mutex mu;
  std::map<const Node*, Entry> by_node ZV_GUARDED_BY(mu);

  // The router of `ride`, made and installed on its handler at the first light node there.
  std::shared_ptr<LightRouter> For(const std::shared_ptr<Node>& ride) ZV_EXCLUDES(mu) {
    util::MutexLock l(&mu);
    std::erase_if(by_node, [](const auto& e) { return e.second.node.expired(); });
    if (auto it = by_node.find(ride.get()); it != by_node.end()) return it->second.router;
    auto router = std::make_shared<LightRouter>();
    network::ProtocolHandler* proto = ride->protocol();
    std::weak_ptr<LightRouter> weak = router;
    proto->RegisterHandler(network::msg::kHeaders,
                           [weak](const network::Message& m, const p2p::PeerId& from) {
                             if (auto r = weak.lock()) r->OnHeaders(m, from);
                           });
    proto->RegisterHandler(network::msg::kMerkleProof,
                           [weak](const network::Message& m, const p2p::PeerId& from) {
                             if (auto r = weak.lock()) r->OnProof(m, from);
                           });
    by_node.emplace(ride.get(), Entry{ride, router});
    return router;
  }
};

LightNodeService::LightNodeService() : routers_(std::make_unique<Routers>()) {}
LightNodeService::~LightNodeService() = default;

void LightNodeService::Attach(Manager* manager) { manager_ = manager; }

util::Result<std::shared_ptr<LightNode>> LightNodeService::StartLightNode(
    const std::string& name, const std::string& folder, const std::shared_ptr<Node>& ride) {
  if (manager_ == nullptr) return util::Error("light-nodes nicht verfuegbar");
  auto node = std::make_shared<LightNodeImpl>(name, folder, ride, manager_->clock());
  if (ride != nullptr && ride->protocol() != nullptr && ride->host() != nullptr) {
    routers_->For(ride)->Add(node);
    logging::Info(logging::kCatP2P, name, "Light-Client P2P Handler registriert");
  }
  node->StartSync(manager_->tasks(), kHeaderSyncInterval);
  return std::shared_ptr<LightNode>(node);
}

std::shared_ptr<LightNodeService> MakeLightNodes() { return std::make_shared<LightNodeService>(); }

}  // namespace zovuduv::node
