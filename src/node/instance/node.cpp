/*
 * Builds a node from its configuration (folder, wallet, chain), runs its peer-to-peer host with
 * background tasks, and keeps the state that consensus and mining share. A node is built once,
 * started at most once and stopped once; the destructor stops it if nobody did. mu_ guards role,
 * mining switch, promotion fields and the host and protocol pointers, while wallet, standby
 * pre-commit, remembered rounds and sync progress have mutexes of their own and the attestation
 * guard uses atomics. Methods copy what they need under a lock and then send, log or emit events
 * outside it.
 */
#include "node/instance/node.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <boost/json/parse.hpp>

#include "config/slot_clock.h"
#include "core/migration/migration.h"
#include "core/security/master.h"
#include "logging/logger.h"
#include "node/instance/names.h"
#include "node/instance/node_util.h"
#include "util/error.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;

// All five keys are written even when zero, unlike the optional fields of NodeMetadata::ToJson,
// which are left out at zero.
void WriteMiningStats(util::json::Writer& w, const MiningStats& s) {
  w.BeginObject();
  w.Key("blocks_mined");
  w.Uint(s.blocks_mined);
  w.Key("total_reward");
  w.Uint(s.total_reward);
  w.Key("hash_rate");
  w.Double(s.hash_rate);
  w.Key("last_block_time");
  w.Double(s.last_block_time);
  w.Key("validated_count");
  w.Uint(s.validated_count);
  w.EndObject();
}

// Reads an optional key of the given kind; null and absent keep the default.
template <typename T>
util::Result<> ReadKey(const boost::json::object& o, std::string_view key, T* out) {
  // A value of the wrong kind is an error naming the key, and *out then keeps what it held.
  const auto* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return util::Errorf("%s: string erwartet", key);
    *out = std::string(v->get_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_bool()) return util::Errorf("%s: bool erwartet", key);
    *out = v->get_bool();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v->is_number()) return util::Errorf("%s: zahl erwartet", key);
    *out = v->to_number<double>();
  } else {
    // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that
    // range, so both kinds must be accepted: 5 arrives as int64. Negative numbers and fractions
    // are refused.
    if (v->is_uint64()) {
      *out = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      *out = static_cast<uint64_t>(v->get_int64());
    } else {
      return util::Errorf("%s: vorzeichenlose ganzzahl erwartet", key);
    }
  }
  return {};
}

// Does a wallet file exist? A failed look-up other than "not there" is an error, so an
// unreadable folder never leads to a new wallet over an existing one.
util::Result<bool> WalletFileExists(const std::string& node_dir) {
  const std::string path = node_dir + "/" + std::string(core::kWalletFileName);
  // lstat does not follow links, so a link whose target is gone still counts as an existing wallet
  // and no new one is created over it.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return util::Errorf("%s: %s", path, std::strerror(errno));
}

// The node folder, which must lie directly inside the data directory.
util::Result<std::string> NodeFolder(const std::string& data_dir, const std::string& name) {
  ZV_RETURN_IF_ERROR(ValidateNodeName(name));
  std::error_code ec;
  // Both paths are resolved through links and ".." before they are compared. With the data
  // directory /d, a name n1 whose folder /d/n1 links to /x/n1 resolves to the parent /x and is
  // refused, which the check of the name's text alone could not notice.
  const fs::path base = fs::weakly_canonical(fs::absolute(data_dir.empty() ? "." : data_dir), ec);
  if (ec) return util::Errorf("datenverzeichnis erstellen fehlgeschlagen: %s", ec.message());
  const fs::path dir = fs::weakly_canonical(base / name, ec);
  if (ec || dir.parent_path() != base) return util::Errorf("ungueltiger Node-Name: %q", name);
  // The result is built from the configured directory, not from the resolved one, so a relative
  // data directory gives a relative node folder.
  return (fs::path(data_dir.empty() ? "." : data_dir) / name).string();
}

util::Result<core::Wallet> LoadOrCreateWallet(const std::string& node_dir,
                                              const std::string& data_dir, const std::string& name,
                                              const std::optional<WalletKey>& key) {
  auto exists = WalletFileExists(node_dir);
  if (!exists.ok()) return util::Errorf("wallet laden fehlgeschlagen: %w", exists.error());
  if (*exists) {
    // An existing key file is never replaced: it may hold the only copy of the key.
    auto loaded = core::LoadWalletFromFile(node_dir);
    if (!loaded.ok()) return util::Errorf("wallet laden fehlgeschlagen: %w", loaded.error());
    core::Wallet w = std::move(loaded).value();
    // A locked wallet without a key is no error: it is returned still locked and can be opened
    // later through UnlockWallet. A key that does not fit fails the load.
    if (w.IsLocked() && key.has_value()) {
      auto unlocked = w.DecryptPrivateKey(key->key);
      if (!unlocked.ok()) return util::Errorf("wallet laden fehlgeschlagen: %w", unlocked.error());
    }
    return w;
  }
  auto made = core::NewWallet();
  if (!made.ok()) return util::Errorf("wallet erstellen fehlgeschlagen: %w", made.error());
  core::Wallet w = std::move(made).value();
  util::Result<> saved;
  // A given key decides first and seals the new wallet. The master password is looked up only
  // without a key, and there it refuses the save; a plain file is written only when neither
  // exists.
  if (key.has_value()) {
    saved = w.SaveToFileEncrypted(node_dir, key->key, key->enc_salt);
  } else if (core::IsMasterPasswordSet(data_dir)) {
    // A master password protects every wallet of the folder; a key in the clear would defeat
    // it, and without the derived key the wallet cannot be sealed.
    saved = util::Errorf("master-passwort gesetzt, aber kein wallet-schluessel verfuegbar");
  } else {
    saved = w.SaveToFile(node_dir);
  }
  if (!saved.ok()) return util::Errorf("wallet speichern fehlgeschlagen: %w", saved.error());
  boost::json::object fields{{"address", w.address()}};
  logging::WithFields(logging::kInfo, logging::kCatWallet, name, fields, "Neue Wallet erstellt");
  return w;
}

}  // namespace

// ---- node.json

std::string NodeMetadata::ToJson() const {
  // Name, role, address and is_mining are always written; the other fields only when they carry
  // something. The keys must stay the same as those in FromJson, which reads this text back.
  std::string out;
  util::json::Writer w(&out, 2);
  w.BeginObject();
  w.Key("name");
  w.String(name);
  if (!display_name.empty()) {
    w.Key("display_name");
    w.String(display_name);
  }
  w.Key("role");
  w.String(role);
  w.Key("address");
  w.String(address);
  w.Key("is_mining");
  w.Bool(is_mining);
  if (mining_stats) {
    w.Key("mining_stats");
    WriteMiningStats(w, *mining_stats);
  }
  // False flags and zero numbers are left out, so a reader cannot tell "absent" from "false" or
  // "zero".
  auto flag = [&](std::string_view k, bool v) {
    if (!v) return;
    w.Key(k);
    w.Bool(v);
  };
  auto number = [&](std::string_view k, uint64_t v) {
    if (v == 0) return;
    w.Key(k);
    w.Uint(v);
  };
  flag("bootstrap_candidate", bootstrap_candidate);
  number("bootstrap_candidate_since", bootstrap_candidate_since);
  flag("premium_qualified", premium_qualified);
  number("blocks_seen", blocks_seen);
  number("join_height", join_height);
  if (!demotion_reason.empty()) {
    w.Key("demotion_reason");
    w.String(demotion_reason);
  }
  number("demotion_cooldown_until", demotion_cooldown_until);
  number("zide_score", zide_score);
  number("blocks_validated", blocks_validated);
  w.EndObject();
  return out;
}

util::Result<NodeMetadata> NodeMetadata::FromJson(std::string_view text) {
  ZV_ASSIGN_OR_RETURN(boost::json::value v, util::json::Parse(text));
  if (!v.is_object()) return util::Errorf("node.json: objekt erwartet");
  const boost::json::object& o = v.get_object();
  // No key is required: "{}" gives metadata with all defaults. Unknown keys are ignored, while the
  // first known key of a wrong kind fails the whole read.
  NodeMetadata m;
  ZV_RETURN_IF_ERROR(ReadKey(o, "name", &m.name));
  ZV_RETURN_IF_ERROR(ReadKey(o, "display_name", &m.display_name));
  ZV_RETURN_IF_ERROR(ReadKey(o, "role", &m.role));
  ZV_RETURN_IF_ERROR(ReadKey(o, "address", &m.address));
  ZV_RETURN_IF_ERROR(ReadKey(o, "is_mining", &m.is_mining));
  // Absent and null both leave the optional empty; an object, even an empty one, sets it.
  if (const auto* s = o.if_contains("mining_stats"); s != nullptr && !s->is_null()) {
    if (!s->is_object()) return util::Errorf("mining_stats: objekt erwartet");
    const auto& so = s->get_object();
    MiningStats st;
    ZV_RETURN_IF_ERROR(ReadKey(so, "blocks_mined", &st.blocks_mined));
    ZV_RETURN_IF_ERROR(ReadKey(so, "total_reward", &st.total_reward));
    ZV_RETURN_IF_ERROR(ReadKey(so, "hash_rate", &st.hash_rate));
    ZV_RETURN_IF_ERROR(ReadKey(so, "last_block_time", &st.last_block_time));
    ZV_RETURN_IF_ERROR(ReadKey(so, "validated_count", &st.validated_count));
    m.mining_stats = st;
  }
  ZV_RETURN_IF_ERROR(ReadKey(o, "bootstrap_candidate", &m.bootstrap_candidate));
  ZV_RETURN_IF_ERROR(ReadKey(o, "bootstrap_candidate_since", &m.bootstrap_candidate_since));
  ZV_RETURN_IF_ERROR(ReadKey(o, "premium_qualified", &m.premium_qualified));
  ZV_RETURN_IF_ERROR(ReadKey(o, "blocks_seen", &m.blocks_seen));
  ZV_RETURN_IF_ERROR(ReadKey(o, "join_height", &m.join_height));
  ZV_RETURN_IF_ERROR(ReadKey(o, "demotion_reason", &m.demotion_reason));
  ZV_RETURN_IF_ERROR(ReadKey(o, "demotion_cooldown_until", &m.demotion_cooldown_until));
  ZV_RETURN_IF_ERROR(ReadKey(o, "zide_score", &m.zide_score));
  ZV_RETURN_IF_ERROR(ReadKey(o, "blocks_validated", &m.blocks_validated));
  return m;
}

util::Result<NodeMetadata> LoadNodeMetadata(const std::string& node_dir) {
  ZV_ASSIGN_OR_RETURN(std::string text,
                      util::ReadFile(node_dir + "/" + std::string(kNodeMetadataFile)));
  return NodeMetadata::FromJson(text);
}

// ---- Event queue

bool EventQueue::TryPush(NodeEvent event) {
  {
    // Never waits for room: at capacity the event is dropped and the caller gets false. The waiter
    // is notified after the lock is released, so it does not wake just to block on mu_.
    util::MutexLock l(&mu_);
    if (events_.size() >= capacity_) return false;
    events_.push_back(std::move(event));
  }
  cv_.notify_one();
  return true;
}

std::optional<NodeEvent> EventQueue::TryPop() {
  util::MutexLock l(&mu_);
  if (events_.empty()) return std::nullopt;
  NodeEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

std::optional<NodeEvent> EventQueue::Pop(std::stop_token stop) {
  // The callback takes mu_ before notifying; without it, a stop arriving between the check below
  // and the wait would be missed and Pop could sleep on. It must be created before this thread
  // locks mu_, because with a stop already requested it runs at once in the constructor. On return
  // the lock is released first, so the callback's destructor can wait for a running callback
  // without a deadlock.
  std::stop_callback wake(stop, [this] {
    util::MutexLock l(&mu_);
    cv_.notify_all();
  });
  util::UniqueLock l(&mu_);
  // Stop is looked at only while the queue is empty, so events already queued are still handed out
  // after a stop request; nullopt means stopped and drained. The loop also covers spurious
  // wake-ups.
  while (events_.empty()) {
    if (stop.stop_requested()) return std::nullopt;
    cv_.wait(l.native());
  }
  NodeEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

size_t EventQueue::size() const {
  util::MutexLock l(&mu_);
  return events_.size();
}

// ---- Chain seam

ChainLoader OpenChainOnly(util::Clock* clock) {
  // The clock is captured as a plain pointer and must outlive the loader. With own_db set, the
  // request's db, data_dir and archive are not looked at.
  return [clock](const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
    core::BlockchainOptions o;
    o.clock = clock;
    if (r.own_db) return core::Blockchain::WithOwnDB(r.node_dir, std::move(o));
    return core::Blockchain::WithSharedDB(r.node_dir, r.db, r.data_dir, r.archive, std::move(o));
  };
}

ChainLoader OpenAndLoadChain(util::Clock* clock, BeforeArchiveLoad before_archive_load) {
  return [open = OpenChainOnly(clock), before = std::move(before_archive_load)](
             const ChainRequest& r) -> util::Result<std::unique_ptr<core::Blockchain>> {
    // Installed on every load (the same function each time), so no start-up order matters.
    // The hook is process-wide and outlives this loader: it times the steps on the loaded
    // chain's own clock, never on this loader's.
    core::SetChainMigrationHook(
        [](core::Blockchain& chain) { return core::RunChainMigrations(chain, chain.clock()); });
    ZV_ASSIGN_OR_RETURN(std::unique_ptr<core::Blockchain> chain, open(r));
    // Runs after the chain is opened but before InitBlockchain, and only for an archive node on a
    // shared database. A chain that failed to open has returned above, so neither this nor the
    // initialisation happens then.
    if (before && !r.own_db && r.archive && r.db != nullptr) before(r.data_dir, *r.db);
    chain->InitBlockchain();
    return chain;
  };
}

// ---- Construction

util::Result<std::unique_ptr<Node>> Node::NewNode(config::Config* cfg, NodeOptions options) {
  // Only own_db is set here; Build fills in node_dir once the name is settled, and the other
  // fields stay unused for a chain with its own database.
  ChainRequest r;
  r.own_db = true;
  return Build(cfg, std::move(r), std::move(options));
}

util::Result<std::unique_ptr<Node>> Node::NewNodeWithSharedDB(config::Config* cfg,
                                                              std::shared_ptr<core::BlockDB> db,
                                                              std::string data_dir, bool archive,
                                                              NodeOptions options) {
  ChainRequest r;
  r.own_db = false;
  r.db = std::move(db);
  r.data_dir = std::move(data_dir);
  r.archive = archive;
  return Build(cfg, std::move(r), std::move(options));
}

util::Result<std::unique_ptr<Node>> Node::Build(config::Config* cfg, ChainRequest request,
                                                NodeOptions options) {
  // A generated name is written back into the caller's configuration, so the caller learns under
  // which name, and so in which folder, the node lives.
  if (cfg->node_name.empty()) {
    auto generated = GenerateNodeName();
    if (!generated.ok()) return generated.error();
    cfg->node_name = std::move(generated).value();
  }
  ZV_ASSIGN_OR_RETURN(std::string node_dir, NodeFolder(cfg->data_dir, cfg->node_name));
  std::error_code ec;
  // `created` is true only when this call made the folder. It decides whether undo may delete it:
  // a folder that was there before, perhaps with a wallet, survives a failed build.
  const bool created = fs::create_directories(node_dir, ec);
  if (ec) return util::Errorf("datenverzeichnis erstellen fehlgeschlagen: %s", ec.message());
  if (created) ::chmod(node_dir.c_str(), 0755);
  // A node that fails to build leaves no folder of its own behind (a new wallet in it belongs
  // to no node).
  auto undo = [&](util::Error e) -> util::Error {
    if (created) fs::remove_all(node_dir, ec);
    return e;
  };

  auto wallet = LoadOrCreateWallet(node_dir, cfg->data_dir, cfg->node_name, options.wallet_key);
  if (!wallet.ok()) return undo(wallet.error());

  // The chosen clock is stored back into the options, so that the loader, the constructor and the
  // node's tasks all run on the same one.
  util::Clock* clock = options.clock != nullptr ? options.clock : &util::GetClock();
  options.clock = clock;
  // A loader given by the caller is used as it is; before_archive_load takes effect only through
  // the default loader.
  if (!options.chain_loader) {
    options.chain_loader = OpenAndLoadChain(clock, options.before_archive_load);
  }
  request.node_dir = node_dir;
  auto chain = options.chain_loader(request);
  if (!chain.ok()) return undo(chain.error());
  // The node receives a copy of the configuration, so later changes to `cfg` do not reach it.
  return std::unique_ptr<Node>(new Node(*cfg, std::move(node_dir), std::move(wallet).value(),
                                        std::move(chain).value(), std::move(options)));
}

// Members are initialised in the order in which the class declares them, not in the order of this
// list. The declarations must therefore keep clock_ ahead of start_time_ and tasks_, name_ ahead
// of config_, and address_ ahead of wallet_; otherwise values would be read before they are set or
// after they were moved away.
Node::Node(config::Config cfg, std::string node_dir, core::Wallet wallet,
           std::unique_ptr<core::Blockchain> chain, NodeOptions options)
    : clock_(options.clock),
      name_(cfg.node_name),
      node_dir_(std::move(node_dir)),
      config_(std::move(cfg)),
      address_(wallet.address()),
      wallet_(std::move(wallet)),
      chain_(std::move(chain)),
      engine_(options.engine),
      start_time_(clock_->Now()),
      host_options_(std::move(options.host)),
      protocol_limits_(options.protocol_limits),
      tasks_(clock_) {
  util::WriterLock l(&mu_);
  role_ = config_.role;
  // The signal exists from construction on and StartMining only ever replaces it, which is why
  // StopMiningProcess can close it without a null check.
  stop_mining_ = std::make_shared<CancelSignal>();
}

Node::~Node() {
  Stop();
  std::unique_ptr<network::ProtocolHandler> proto;
  std::unique_ptr<network::NodeHost> host;
  {
    util::WriterLock l(&mu_);
    // Moving the pointers out makes host() and protocol() return null from here on, while the
    // objects themselves are destroyed after the lock is released.
    proto = std::move(proto_);
    host = std::move(host_);
  }
  // Outside the lock: the handler joins block workers whose handlers may take it.
  proto.reset();  // before the host it listens on
  host.reset();
}

network::NodeHost* Node::host() const {
  // The lock covers only the read of the pointer. The node stays the owner, and the host lives
  // until the node's destructor; the result is null before Start has created it. The same holds
  // for protocol().
  util::ReaderLock l(&mu_);
  return host_.get();
}

network::ProtocolHandler* Node::protocol() const {
  util::ReaderLock l(&mu_);
  return proto_.get();
}

std::string Node::role() const {
  util::ReaderLock l(&mu_);
  return role_;
}

std::string Node::display_name() const {
  util::ReaderLock l(&mu_);
  return display_name_;
}

void Node::set_display_name(std::string name) {
  util::WriterLock l(&mu_);
  display_name_ = std::move(name);
}

bool Node::is_mining() const {
  util::ReaderLock l(&mu_);
  return is_mining_;
}

MiningStats Node::mining_stats() const {
  util::ReaderLock l(&mu_);
  return mining_stats_;
}

void Node::set_mining_stats(const MiningStats& stats) {
  util::WriterLock l(&mu_);
  mining_stats_ = stats;
}

Node::PromotionFields Node::promotion_fields() const {
  util::ReaderLock l(&mu_);
  return promotion_;
}

void Node::set_promotion_fields(const PromotionFields& f) {
  util::WriterLock l(&mu_);
  promotion_ = f;
}

// ---- node.json

NodeMetadata Node::MetadataLocked() const {
  // The caller must hold mu_, shared or exclusive. The engine's two figures are not filled in
  // here; Metadata adds them after releasing the lock.
  NodeMetadata m;
  m.name = name_;
  m.display_name = display_name_;
  m.role = role_;
  m.address = address();
  m.is_mining = is_mining_;
  // Always set, so node.json written by a node has a mining_stats object even before the first
  // block.
  m.mining_stats = mining_stats_;
  m.bootstrap_candidate = promotion_.bootstrap_candidate;
  m.bootstrap_candidate_since = promotion_.bootstrap_candidate_since;
  m.premium_qualified = promotion_.premium_qualified;
  m.blocks_seen = promotion_.blocks_seen;
  m.join_height = promotion_.join_height;
  m.demotion_reason = promotion_.demotion_reason;
  m.demotion_cooldown_until = promotion_.demotion_cooldown_until;
  return m;
}

NodeMetadata Node::Metadata() const {
  NodeMetadata m;
  {
    util::ReaderLock l(&mu_);
    // One lock for the whole copy, so role, mining switch and promotion fields belong to the same
    // moment.
    m = MetadataLocked();
  }
  // The engine has locks of its own; it is asked outside ours.
  if (engine_ != nullptr) {
    m.zide_score = engine_->GetZideScore(name_);
    m.blocks_validated = engine_->GetBlocksValidated(name_);
  }
  return m;
}

bool Node::IsWalletLocked() const {
  util::MutexLock lock(&wallet_mu_);
  return wallet_.IsLocked();
}

std::string Node::WalletEncSalt() const {
  util::MutexLock lock(&wallet_mu_);
  return wallet_.GetEncSalt();
}

util::Result<> Node::UnlockWallet(std::span<const uint8_t> key) {
  util::MutexLock lock(&wallet_mu_);
  return wallet_.DecryptPrivateKey(key);
}

util::Result<> Node::SaveWalletEncrypted(std::span<const uint8_t> key, std::string_view enc_salt) {
  // Held for the whole save, so that UnlockWallet cannot change the wallet while it is being
  // written.
  util::MutexLock lock(&wallet_mu_);
  return wallet_.SaveToFileEncrypted(node_dir_, key, enc_salt);
}

util::Result<> Node::SaveMetadata() const {
  // A crash mid-write must never leave a torn file: the next start reads the role from it.
  return util::WriteFileAtomic(node_dir_ + "/" + std::string(kNodeMetadataFile),
                               Metadata().ToJson(), util::kPublicFileMode);
}

// ---- Start and stop

util::Result<> Node::Start() {
  {
    util::WriterLock l(&mu_);
    // The mark is set before anything can fail, so a node whose Start failed cannot be started
    // again, nor can a stopped one; a new node must be built.
    if (started_ || stopped_) return util::Errorf("node bereits gestartet");
    started_ = true;
  }
  // Works on a copy of the host options; port, name, folder and clock are always taken from the
  // node, whatever the options said.
  network::NodeHostOptions ho = host_options_;
  ho.port = config_.p2p_port;
  ho.node_name = name_;
  ho.node_dir = node_dir_;
  ho.clock = clock_;
  auto made = network::NodeHost::Create(std::move(ho));
  if (!made.ok()) return util::Errorf("P2P host starten fehlgeschlagen: %w", made.error());
  std::unique_ptr<network::NodeHost> host = std::move(made).value();
  auto proto = std::make_unique<network::ProtocolHandler>(&host->host(), &host->tables(),
                                                          protocol_limits_, clock_);
  // Plain pointers are taken before ownership moves into the members, so the rest of Start can use
  // both objects without holding mu_.
  network::NodeHost* h = host.get();
  network::ProtocolHandler* p = proto.get();
  {
    util::WriterLock l(&mu_);
    host_ = std::move(host);
    proto_ = std::move(proto);
  }
  // Message handlers and peer hooks are set before discovery begins, so that peers found by it
  // already meet them.
  RegisterMessageHandlers(*p, *h);
  if (engine_ != nullptr) {
    // The mesh keeps validators the registry holds under the address the peer entry shows; a
    // role claimed in an announcement or a second-hand list is not enough.
    h->mesh().SetValidatorCheck(
        [engine = engine_](const std::string& name, const network::PeerInfo& record) {
          // An empty address means that the engine does not know the name. Without this test an
          // unknown name would match a peer entry whose address is empty too.
          const std::string address = engine->GetValidatorAddress(name);
          return !address.empty() && address == record.address;
        });
  }
  h->SetOnPeerConnected([this](const network::PeerInfo& peer) {
    const p2p::PeerId id = peer.id;
    // The handshake waits in a task of its own, so the host's callback returns at once. SleepFor
    // gives false when the node stops, and then nothing is sent.
    tasks_.StartTask(
        [this, id](std::stop_token stop) {
          if (clock_->SleepFor(kHandshakeDelay, stop)) SendHandshake(id);
        },
        "SendHandshake");
  });
  // The hook holds a plain pointer to the handler; Stop clears it before the destructor destroys
  // the handler.
  h->SetOnPeerDisconnected([p](const p2p::PeerId& peer) { p->ClosePoolStream(peer); });

  // On failure the host is already a member and stays open; Stop closes it.
  if (auto d = h->StartDiscovery(); !d.ok()) {
    return util::Errorf("discovery starten fehlgeschlagen: %w", d.error());
  }
  if (!config_.bootstrap_peers.empty()) {
    tasks_.StartTask(
        [this, h](std::stop_token stop) {
          if (clock_->SleepFor(kBootstrapDialDelay, stop)) {
            h->ConnectToBootstrapPeers(config_.bootstrap_peers);
          }
        },
        "BootstrapPeers");
  }
  if (config_.p2p_port == network::kPrimaryPort) {
    h->StartValidatorMesh();
  } else {
    logging::Info(logging::kCatP2P, name_,
                  "Sekundaerer lokaler P2P-Port %d: Validator-Mesh deaktiviert (Port %d "
                  "uebernimmt)",
                  config_.p2p_port, network::kPrimaryPort);
  }
  if (chain_ != nullptr) {
    // The height is fetched before mu_ is taken, so the lock is not held while the chain answers.
    const uint64_t height = chain_->GetHeight();
    util::WriterLock l(&mu_);
    promotion_.join_height = height;
  }
  const std::string p2p_id = h->host().id().ToString();
  const std::string role_now = role();
  EmitEvent("node_started",
            {{"name", name_}, {"role", role_now}, {"address", address()}, {"p2p_id", p2p_id}});
  tasks_.StartLoop([this](std::stop_token stop) { HealthLoop(stop); }, 0, "healthCheck-" + name_);
  boost::json::object fields{{"role", role_now}, {"p2p_id", p2p_id}};
  logging::WithFields(logging::kInfo, logging::kCatNode, name_, fields, "Node gestartet");
  return {};
}

void Node::Stop() {
  {
    util::WriterLock l(&mu_);
    // Only the first call does the work. A second one returns at once, even if the first is still
    // busy, so returning from it does not prove that the shutdown has finished.
    if (stopped_) return;
    stopped_ = true;
  }
  // The file first, so that it still says whether the node was mining.
  (void)SaveMetadata();
  CancelSignalPtr signal;
  network::NodeHost* h = nullptr;
  bool was_started = false;
  {
    util::WriterLock l(&mu_);
    // The switch is turned off and the signal copied under the lock, but closed after it. Unlike
    // StopMiningProcess, this path emits no mining_stopped event.
    if (is_mining_) {
      signal = stop_mining_;
      is_mining_ = false;
    }
    h = host_.get();
    was_started = started_;
  }
  if (signal) signal->Close();
  // No new handshake tasks; and no task of the node may outlive the host it sends through.
  if (h != nullptr) {
    h->SetOnPeerConnected({});
    h->SetOnPeerDisconnected({});
  }
  // Stop is requested first so that sleeping tasks wake up; Join then waits for all of them, since
  // they hold plain pointers to the host and the handler. Only then is the host closed.
  tasks_.RequestStop();
  tasks_.Join();
  if (h != nullptr) h->Close();
  if (chain_ != nullptr) {
    // Saved after the tasks have ended and the host is closed. A failure is only logged, so the
    // shutdown still completes.
    if (auto saved = chain_->Save(); !saved.ok()) {
      logging::Warn(logging::kCatChain, name_, "Chain speichern beim Stoppen fehlgeschlagen: %v",
                    saved.error().message());
    }
  }
  // A node that never started has still written node.json and saved its chain above, but sends no
  // event about a stop.
  if (!was_started) return;
  EmitEvent("node_stopped", {{"name", name_}});
  logging::Info(logging::kCatNode, name_, "Node gestoppt");
}

void Node::HealthLoop(std::stop_token stop) {
  while (clock_->SleepFor(kHealthInterval, stop)) PingPeers();
}

int Node::PingPeers() {
  // Before Start there is no host and no handler, and the result is 0.
  network::NodeHost* h = host();
  network::ProtocolHandler* p = protocol();
  if (h == nullptr || p == nullptr) return 0;
  const std::vector<network::PeerInfo> peers = h->tables().GetConnectedPeers();
  if (peers.empty()) return 0;
  network::PingPayload payload;
  payload.sent_unix_ms = clock_->UnixMillis();
  auto built = p->CreateMessage(network::msg::kPing, payload);
  if (!built.ok()) return 0;
  // One message is built for the round and copied into each task, so every peer gets the same
  // time, height and tip hash.
  network::Message m = std::move(built).value();
  m.sender_role = role();
  if (chain_ != nullptr) {
    m.chain_height = chain_->GetHeight();
    if (auto tip = chain_->GetLastBlock(); tip.has_value()) m.last_block_hash = tip->hash;
  }
  int started = 0;
  for (const network::PeerInfo& peer : peers) {
    // Peers without a finished handshake have no name yet and are left alone.
    if (peer.node_name.empty()) continue;
    const p2p::PeerId id = peer.id;
    // A task per peer keeps a slow connection from holding up the others. The handler pointer
    // stays valid because Stop joins the tasks before the destructor frees it.
    tasks_.StartTask(
        [this, p, id, m] {
          if (auto sent = p->SendMessage(id, m); !sent.ok()) {
            logging::Debug(logging::kCatP2P, name_, "Ping an %s fehlgeschlagen: %v",
                           id.ToString().substr(0, 12), sent.error().message());
          }
        },
        "ping");
    // Counts tasks started, not pings delivered; a failed send shows only in the debug log.
    ++started;
  }
  return started;
}

// ---- Events

bool Node::EmitEvent(std::string_view type, boost::json::object data) {
  NodeEvent e;
  e.type = std::string(type);
  e.node_name = name_;
  e.data = std::move(data);
  e.timestamp = clock_->Now();
  // False means that the queue was full and the event is lost. The callers here ignore it, so role
  // and mining changes never wait for a reader of the events.
  return events_.TryPush(std::move(e));
}

// ---- Roles and the mining switch

void Node::SetRole(std::string role) {
  {
    // Changes the role but not the mining switch; SyncMiningWithRole must be called afterwards to
    // bring mining in line with it.
    util::WriterLock l(&mu_);
    role_ = role;
  }
  // Without a handler, that is before Start, the role is not announced to peers, but the event and
  // the log line still follow.
  if (network::ProtocolHandler* p = protocol(); p != nullptr) {
    network::RoleAnnouncePayload payload{name_, role, address()};
    if (auto m = p->CreateMessage(network::msg::kRoleAnnounce, payload); m.ok()) {
      m->sender_role = role;
      p->BroadcastMessage(*m);
    }
  }
  EmitEvent("role_changed", {{"name", name_}, {"role", role}});
  boost::json::object fields{{"new_role", role}};
  logging::WithFields(logging::kInfo, logging::kCatNode, name_, fields, "Rolle geändert");
}

void Node::SyncMiningWithRole() {
  bool should = false;
  bool on = false;
  {
    // Role and switch are read together, then acted on without the lock. Should another thread
    // switch mining in between, StartMining and StopMiningProcess test is_mining_ again, so a
    // second start is just an ignored error and a second stop does nothing.
    util::ReaderLock l(&mu_);
    should = config::ShouldMine(role_);
    on = is_mining_;
  }
  if (should && !on) {
    (void)StartMining();
  } else if (!should && on) {
    StopMiningProcess();
  }
}

util::Result<> Node::StartMining() {
  std::string role_now;
  {
    util::WriterLock l(&mu_);
    // Test and set happen under one exclusive lock, so of two simultaneous callers exactly one
    // starts mining and the other gets the error.
    if (is_mining_) return util::Errorf("mining läuft bereits");
    is_mining_ = true;
    // Each run gets its own signal: a worker still holding the one from an earlier run is not tied
    // to the new run. A worker must therefore fetch its signal after this call.
    stop_mining_ = std::make_shared<CancelSignal>();
    role_now = role_;
  }
  EmitEvent("mining_started", {{"name", name_}});
  logging::Info(logging::kCatMining, name_, "Mining aktiviert (Rolle: %s)", role_now);
  return {};
}

void Node::StopMiningProcess() {
  CancelSignalPtr signal;
  {
    util::WriterLock l(&mu_);
    if (!is_mining_) return;
    is_mining_ = false;
    // The copy keeps the signal of this run alive and reachable, even if StartMining puts a new
    // one in place before Close is called.
    signal = stop_mining_;
  }
  signal->Close();
  EmitEvent("mining_stopped", {{"name", name_}});
  logging::Info(logging::kCatMining, name_, "Mining gestoppt");
}

CancelSignalPtr Node::stop_mining_signal() const {
  util::ReaderLock l(&mu_);
  return stop_mining_;
}

void Node::SetLastMineAbortReason(std::string reason) {
  util::WriterLock l(&mu_);
  last_mine_abort_reason_ = std::move(reason);
}

std::string Node::GetLastMineAbortReason() const {
  util::ReaderLock l(&mu_);
  return last_mine_abort_reason_;
}

// ---- Attestation mining guard

void Node::SetAttestationMiningGuard(uint64_t height, uint64_t slot, uint64_t attempt) {
  SetAttestationMiningGuardWithDeadline(height,
                                        config::ConsensusAttemptDeadlineForSlot(slot, attempt));
}

void Node::SetAttestationMiningGuardWithDeadline(uint64_t height, util::WallTime attempt_deadline) {
  const int64_t now = clock_->UnixSeconds();
  // The guard runs kAttestationGuardSeconds past the later of now and the deadline. At second 100
  // a deadline of 130 counts from 130, while a deadline already passed at 90 counts from 100.
  const int64_t until =
      std::max(now + kAttestationGuardSeconds, UnixOf(attempt_deadline) + kAttestationGuardSeconds);
  last_attested_height_.store(static_cast<int64_t>(height));
  last_attested_time_.store(now);
  last_attested_guard_until_.store(until);
}

GuardState Node::AttestationMiningGuardActive(uint64_t height, util::WallTime now) {
  const int64_t guarded = last_attested_height_.load();
  const int64_t at = last_attested_time_.load();
  const int64_t until = last_attested_guard_until_.load();
  // A guard covers its own height and all below: set at 50 it holds for 50 and 49 but not for 51.
  // Zero in either time means that no guard is set.
  if (guarded < static_cast<int64_t>(height) || at == 0 || until == 0) return {};
  const int64_t now_s = UnixOf(now);
  if (now_s < until) {
    // Gives the seconds since the attestation and the whole length of the guard: attested at 100,
    // guarded until 160 and asked at 130, that is 30 and 60. The lower bound of 0 covers a clock
    // that was set back.
    return {true, std::max<int64_t>(0, now_s - at), std::max<int64_t>(0, until - at)};
  }
  // Asking has a side effect: a guard found expired is cleared, so the next query ends at the zero
  // test.
  ResetAttestationMiningGuard();
  return {};
}

void Node::ResetAttestationMiningGuard() {
  last_attested_height_.store(0);
  last_attested_time_.store(0);
  last_attested_guard_until_.store(0);
}

// ---- Leadership standby

void Node::PrepareForLeadership(uint64_t round, uint64_t slot, uint64_t attempt,
                                util::WallTime attempt_start, util::WallTime attempt_deadline) {
  const util::WallTime now = clock_->Now();
  // An attempt that has already begun is not prepared, and a pre-commit stored earlier stays as it
  // was. A start exactly now still counts.
  if (attempt_start < now) return;
  const std::string label =
      attempt == 0 ? std::string("LEADER") : util::Format("STANDBY-%d", attempt);
  // Rounded to whole seconds for the log text only; the payload carries the real start and
  // deadline.
  const auto wait = std::chrono::round<std::chrono::seconds>(attempt_start - now);
  logging::Info(logging::kCatConsensus, name_,
                "MiningPrep: %s vorbereitet fuer Runde #%d Slot=%d, aktiviert in %v", label, round,
                slot, util::FormatDuration(wait));
  network::PreCommitPayload payload;
  payload.leader = name_;
  payload.round = round;
  payload.slot = slot;
  payload.attempt = attempt;
  // The height at preparation time, which may be lower than the chain's when the pre-commit is
  // consumed.
  payload.chain_height = chain_ != nullptr ? chain_->GetHeight() : 0;
  payload.attempt_start = UnixOf(attempt_start);
  payload.attempt_deadline = UnixOf(attempt_deadline);
  // There is room for one prepared pre-commit; a later preparation replaces it. The payload is
  // finished before the lock is taken.
  util::MutexLock l(&standby_mu_);
  standby_round_ = round;
  standby_slot_ = slot;
  standby_attempt_ = attempt;
  standby_pre_commit_ = std::move(payload);
}

std::optional<network::PreCommitPayload> Node::ConsumeStandbyPreCommit(uint64_t round,
                                                                       uint64_t slot,
                                                                       uint64_t attempt) {
  util::MutexLock l(&standby_mu_);
  // Round, slot and attempt must all match. On a mismatch the stored pre-commit stays for the
  // caller it was made for.
  if (!standby_pre_commit_ || standby_round_ != round || standby_slot_ != slot ||
      standby_attempt_ != attempt) {
    return std::nullopt;
  }
  std::optional<network::PreCommitPayload> out = std::move(standby_pre_commit_);
  // An optional still counts as filled after being moved from. Without the reset, a second call
  // with the same numbers would hand out a hollow payload instead of nullopt.
  standby_pre_commit_.reset();
  standby_round_ = standby_slot_ = standby_attempt_ = 0;
  return out;
}

// ---- Remembered proposal rounds

void Node::RememberProposalRound(const std::string& block_hash, const consensus::RoundInfo* round) {
  if (block_hash.empty() || round == nullptr) return;
  util::MutexLock l(&rounds_mu_);
  // At the cap a new hash empties the whole map, so afterwards it holds just that one round; there
  // is no eviction by age. Replacing the round of a known hash clears nothing, as the map does not
  // grow.
  if (proposal_rounds_.size() >= kProposalRoundsCap && !proposal_rounds_.contains(block_hash)) {
    proposal_rounds_.clear();
  }
  proposal_rounds_[block_hash] = *round;  // a deep copy: later changes of the round stay out
}

std::optional<consensus::RoundInfo> Node::ProposalRoundInfo(const std::string& block_hash) const {
  if (block_hash.empty()) return std::nullopt;
  util::MutexLock l(&rounds_mu_);
  auto it = proposal_rounds_.find(block_hash);
  if (it == proposal_rounds_.end()) return std::nullopt;
  // Returns a copy, which stays usable after the lock is gone and the entry has been cleared.
  return it->second;
}

// ---- Sync bookkeeping

void Node::MarkSyncPending(util::Nanos duration) {
  // A later call replaces the end time even when its duration is shorter, so the wait can be cut
  // as well as extended.
  sync_pending_until_.store(UnixOf(
      clock_->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(duration)));
}

bool Node::IsSyncPending() const {
  const int64_t until = sync_pending_until_.load();
  // Zero means that no wait was ever marked. Once the end is reached the answer is false without
  // anything being cleared.
  return until > 0 && clock_->UnixSeconds() < until;
}

void Node::NoteSyncProgress(uint64_t stuck_height, int32_t stuck_count) {
  // Time, height and counter change under one lock, so a reader holding it sees values of the same
  // report.
  util::MutexLock l(&sync_mu_);
  last_sync_progress_ = clock_->Now();
  stuck_sync_height_ = stuck_height;
  sync_stuck_count_ = stuck_count;
}

// ---- Committee reach and named sends

NamedSendReport Node::SendToNames(const network::Message* m,
                                  const std::vector<std::string>& names) {
  NamedSendReport report;
  std::vector<std::string> wanted = UniqueNodeNames(names);
  network::NodeHost* h = host();
  network::ProtocolHandler* p = protocol();
  if (m == nullptr || h == nullptr || p == nullptr || wanted.empty()) {
    // With nothing to send, or no network yet, every cleaned name is reported as missing.
    report.missing = std::move(wanted);
    return report;
  }
  std::unordered_set<p2p::PeerId> sent_to;
  for (const std::string& name : wanted) {
    auto peer = h->tables().GetKnownPeerByNodeName(name);
    // A default PeerId marks an entry without a usable id; its name ends up in `missing`.
    if (!peer.has_value() || peer->id == p2p::PeerId()) continue;
    // Several names can belong to one peer, which gets the message once while each name counts as
    // reached. With a and b on one peer, c on another and d unknown, `sent` is 2, `reached` holds
    // a, b and c, and `missing` holds d.
    if (sent_to.contains(peer->id)) {
      report.reached.push_back(name);
      continue;
    }
    // A failed send is not recorded in sent_to, so another name of the same peer leads to a second
    // try.
    if (p->SendMessage(peer->id, *m).ok()) {
      sent_to.insert(peer->id);
      report.reached.push_back(name);
      ++report.sent;
    }
  }
  report.missing = MissingNodeNames(wanted, report.reached);
  return report;
}

int Node::CountKnownCommitteePeers(const std::vector<std::string>& names) const {
  network::NodeHost* h = host();
  if (h == nullptr) return 0;
  int n = 0;
  for (const std::string& name : UniqueNodeNames(names)) {
    // The node counts itself without needing a connection, once at most because the names are made
    // unique first.
    if (name == name_) {
      ++n;
      continue;
    }
    auto peer = h->tables().GetKnownPeerByNodeName(name);
    // A known peer is not enough: it must be connected at this moment.
    if (peer.has_value() && peer->id != p2p::PeerId() && h->host().IsConnected(peer->id)) ++n;
  }
  return n;
}

std::vector<std::string> Node::GetActiveValidators() const {
  std::vector<std::string> out;
  if (network::NodeHost* h = host(); h != nullptr) {
    for (const auto& peer : h->tables().GetConnectedPeers()) {
      if (network::IsValidatorRole(peer.role) && !peer.address.empty()) out.push_back(peer.address);
    }
  }
  return out;
}

std::vector<std::string> Node::GetValidatorNames() const {
  // Filters by name where GetActiveValidators filters by address, so the two lists can differ in
  // length and must not be paired by position.
  std::vector<std::string> out;
  if (network::NodeHost* h = host(); h != nullptr) {
    for (const auto& peer : h->tables().GetConnectedPeers()) {
      if (network::IsValidatorRole(peer.role) && !peer.node_name.empty()) {
        out.push_back(peer.node_name);
      }
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> Node::RoundKnownValidatorAddresses(
    const consensus::RoundInfo* round) const {
  // Without an engine and without a round the result is nullopt, which differs from an empty map:
  // the latter says that a source was asked and knew nobody.
  std::optional<std::map<std::string, std::string>> out;
  if (engine_ != nullptr) {
    const auto known = engine_->GetKnownValidatorAddresses();
    out.emplace(known.begin(), known.end());
  }
  if (round == nullptr) return out;
  if (!out) out.emplace();
  auto lay = [&](const std::vector<std::string>& names, const std::vector<std::string>& addrs) {
    // A name beyond the end of the address list gets an empty address, replacing one already in
    // the map: names a and b with the single address x give a the address x and b an empty one.
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string name(util::TrimAscii(names[i]));
      if (name.empty()) continue;
      (*out)[name] = i < addrs.size() ? addrs[i] : std::string();
    }
  };
  // Order matters, since later entries overwrite earlier ones: the round's validators replace the
  // engine's addresses, and the attestation committee replaces both.
  lay(round->validators, round->validator_addresses);
  lay(round->attestation_committee, round->attestation_addresses);
  return out;
}

}  // namespace zovuduv::node
