/*
 * Checks how a node is built, started, stopped and asked for its state, using a temporary
 * directory, a fake clock and an in-memory network. The fixture hands out a config and options; a
 * test turns them into a node through Make, or calls NewNode itself when it needs the error or the
 * changed config. Results are then read back from return values, files, the log and the node's
 * event queue, which tests drain first to get a clean baseline. Log lines and running tasks belong
 * to the whole process, so those checks use an earlier count, a lower bound or a name. Fake time
 * moves only when a test advances it, but threads run in real time, so their effects are polled
 * with Eventually.
 */
#include "node/instance/node.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "config/env.h"
#include "core/blockdb/blockdb.h"
#include "core/security/master.h"
#include "logging/logger.h"
#include "network/test_support.h"
#include "node/instance/names.h"
#include "node/instance/test_util.h"
#include "p2p/mem_host.h"
#include "ruriro/tasks.h"
#include "testsupport/temp_dir.h"
#include "util/file.h"

namespace zovuduv::node {
namespace {

namespace fs = std::filesystem;
using network::testing::Eventually;
using testing::CountLogs;
using testing::Drain;
using ::testing::HasSubstr;

// Matches the exact name in a list that covers the whole process. Health tasks carry the node's
// name and can be told apart; "BootstrapPeers" does not, so a check on it holds only while no
// other node in the process is dialling.
bool TaskRunning(std::string_view name) {
  for (const auto& t : ruriro::RunningTasks()) {
    if (t.name == name) return true;
  }
  return false;
}

// Reads the file as raw bytes. A missing file gives an empty string and no error, so a comparison
// with non-empty expected text is what reveals it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Works on a vector that was already drained, so it can be called several times on one batch. The
// cast turns the signed difference type of count_if into an int that compares with plain literals.
int CountEvents(const std::vector<NodeEvent>& events, std::string_view type) {
  return static_cast<int>(std::count_if(events.begin(), events.end(),
                                        [&](const NodeEvent& e) { return e.type == type; }));
}

// Members are destroyed in reverse order, so net_ goes before the clock whose address it holds.
// Nodes made in a test body are locals and are gone before any of these members.
class NodeTest : public ::testing::Test {
 protected:
  // Routes host creation to net_ and leaves out seeds and mDNS, so a node meets only the peers a
  // test creates. The factory captures this, so the options and the nodes built from them must not
  // outlive the fixture.
  NodeOptions Options() {
    NodeOptions o;
    o.clock = &clock_;
    o.host.factory = [this](const p2p::PrivateKey& key, p2p::HostOptions opts) {
      return net_.NewHost(key, std::move(opts));
    };
    o.host.seed_sources = [] { return network::SeedSources{}; };
    o.host.mdns = network::testing::SilentMdnsStarter();
    // No chain unless a test asks for one: most behaviour here does not need it.
    o.chain_loader = [](const ChainRequest&) -> util::Result<std::unique_ptr<core::Blockchain>> {
      // A null pointer inside a successful result means "no chain". Returning an error here would
      // be a different case, a loader that failed.
      return std::unique_ptr<core::Blockchain>();
    };
    return o;
  }
  // Nodes share one data directory, and the folder below it follows the name. Making a second node
  // under the same name therefore reopens the first one's files, which the wallet tests rely on.
  // The default port 4002 counts as a secondary port in Start.
  config::Config Config(std::string name, std::string role = "peer", int port = 4002) {
    config::Config c;
    c.node_name = std::move(name);
    c.role = std::move(role);
    c.p2p_port = port;
    c.data_dir = tmp_.path();
    return c;
  }
  // A failure is recorded without ending the test and null is returned, so callers check with
  // ASSERT_NE before using the node. The config is a local copy: a name that NewNode generates is
  // lost to the caller, who must call NewNode directly to see it.
  std::unique_ptr<Node> Make(config::Config cfg, NodeOptions o) {
    auto n = Node::NewNode(&cfg, std::move(o));
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? std::move(n).value() : nullptr;
  }
  std::unique_ptr<Node> Make(std::string name, std::string role = "peer", int port = 4002) {
    return Make(Config(std::move(name), std::move(role), port), Options());
  }

  // The first member, so it is in place before the others are built and goes after them.
  config::ScopedEnvSettings env_{config::EnvSettings{}};
  testsupport::TempDir tmp_{"node"};
  util::FakeClock clock_;
  p2p::MemNetwork net_{&clock_};
};

// ---- Construction and the wallet

TEST_F(NodeTest, EmptyNameIsGeneratedAndGetsFolderAndWallet) {
  config::Config cfg = Config("");
  // NewNode takes the config by pointer because it writes the generated name back into it; the
  // checks below read cfg.node_name after the call.
  auto made = Node::NewNode(&cfg, Options());
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_EQ(cfg.node_name.size(), kGeneratedNameLength);
  EXPECT_EQ(cfg.node_name.find_first_not_of(kNodeNameAlphabet), std::string::npos);
  EXPECT_EQ((*made)->name(), cfg.node_name);
  EXPECT_TRUE(fs::is_directory(tmp_.File(cfg.node_name)));
  EXPECT_TRUE(fs::exists(tmp_.File(cfg.node_name) + "/wallet.json"));
  bool logged = false;
  // The log is shared by the whole process, so a line counts only if both its component and its
  // address belong to this node.
  for (const auto& e : logging::GlobalLogger().GetRecentLogs(200)) {
    if (e->message == "Neue Wallet erstellt" && e->component == cfg.node_name && e->fields &&
        e->fields->at("address").as_string() == (*made)->address()) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
}

// The second node must take its address from the wallet on disk. The inner block ends the first
// node before the second one opens the same folder.
TEST_F(NodeTest, ExistingWalletIsKept) {
  std::string first;
  {
    auto n = Make("keep");
    ASSERT_NE(n, nullptr);
    first = n->address();
  }
  // Taken after the first node wrote its own line, so an unchanged count means that the second
  // construction made no wallet.
  const int created = CountLogs("Neue Wallet erstellt");
  auto again = Make("keep");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->address(), first);
  EXPECT_EQ(CountLogs("Neue Wallet erstellt"), created);
}

// For each kind of damage, construction must fail at the wallet load, leave what is on disk as it
// was and write no metadata. Putting a new wallet in place of the damaged file would destroy the
// only copy of the key.
TEST_F(NodeTest, DamagedWalletFailsConstructionAndStaysUntouched) {
  // Make a valid wallet file to damage.
  { ASSERT_NE(Make("donor"), nullptr); }
  // The donor was a temporary that ended with its statement, so the text is read after that node
  // is gone.
  const std::string good = Slurp(tmp_.File("donor") + "/wallet.json");

  struct Case {
    std::string name;
    // Returns void because ASSERT macros leave the enclosing function with a bare return. A
    // failure inside ends only this lambda, not the test.
    std::function<void(const std::string& path)> damage;
  };
  const Case cases[] = {
      {"truncated",
       [&](const std::string& path) {
         // The first half of a valid file begins as proper JSON and breaks off in the middle, so
         // the parser cannot reject it at the first character as it may with "{]".
         ASSERT_TRUE(util::WriteFileAtomic(path, good.substr(0, good.size() / 2), 0600).ok());
       }},
      {"garbage",
       [&](const std::string& path) { ASSERT_TRUE(util::WriteFileAtomic(path, "{]", 0600).ok()); }},
      // A directory where the file should be cannot be read (as root, permissions would not do).
      {"unreadable", [&](const std::string& path) { fs::create_directories(path + "/x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp_.File(c.name);
    fs::create_directories(dir);
    const std::string path = dir + "/wallet.json";
    c.damage(path);
    // Slurp cannot compare a directory, so for that case the test looks for the inner folder "x"
    // instead. Its survival shows that the path was not removed and replaced.
    const bool is_dir = fs::is_directory(path);
    const std::string before = is_dir ? "" : Slurp(path);

    config::Config cfg = Config(c.name);
    auto n = Node::NewNode(&cfg, Options());
    ASSERT_FALSE(n.ok());
    // The prefix ties the failure to loading the wallet, so an error from another step of
    // construction would not pass.
    EXPECT_THAT(n.error().message(), ::testing::StartsWith("wallet laden fehlgeschlagen: "));
    if (is_dir) {
      EXPECT_TRUE(fs::is_directory(path + "/x"));
    } else {
      EXPECT_EQ(Slurp(path), before);
    }
    EXPECT_FALSE(fs::exists(dir + "/node.json"));
  }
}

// Once a master password is set up in the data directory, a new wallet needs a key. The test goes
// through creation without a key, creation with one, reopening with the same key and opening with
// another.
TEST_F(NodeTest, MasterPasswordSealsNewWallets) {
  ASSERT_TRUE(core::SetupMasterPassword(tmp_.path(), "geheim123").ok());
  // Without the derived key no wallet is written at all, rather than one in the clear.
  config::Config cfg = Config("nokey");
  auto refused = Node::NewNode(&cfg, Options());
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), HasSubstr("wallet speichern fehlgeschlagen"));
  EXPECT_FALSE(fs::exists(tmp_.File("nokey") + "/wallet.json"));

  NodeOptions o = Options();
  // These 32 bytes are not derived from the password set up above. The node takes the key and salt
  // from its options as they are given.
  o.wallet_key = WalletKey{std::vector<uint8_t>(32, 7), "00112233445566778899aabbccddeeff"};
  std::string address, private_key;
  {
    // The options are copied into Make, so the same o, with the same key, can serve the reopening
    // below.
    auto n = Make(Config("sealed"), o);
    ASSERT_NE(n, nullptr);
    address = n->address();
    private_key = n->WithWallet([](const core::Wallet& w) { return w.private_key(); });
  }
  const std::string file = Slurp(tmp_.File("sealed") + "/wallet.json");
  // An empty string is found at position 0 of any text, so without this check the next one would
  // fail for a misleading reason.
  ASSERT_FALSE(private_key.empty());
  EXPECT_EQ(file.find(private_key), std::string::npos);
  // The same key opens it again.
  auto reopened = Make(Config("sealed"), o);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->address(), address);
  EXPECT_FALSE(reopened->IsWalletLocked());
  // A wrong key is a load failure, and the file stays.
  o.wallet_key->key.assign(32, 8);
  config::Config wrong = Config("sealed");
  EXPECT_FALSE(Node::NewNode(&wrong, o).ok());
  EXPECT_EQ(Slurp(tmp_.File("sealed") + "/wallet.json"), file);
}

// Follows a sealed wallet through a start without its key, a wrong unlock, the right unlock and a
// new seal under another key. The private key read at the start must come out unchanged at the
// end.
TEST_F(NodeTest, LockedWalletOpensWithItsKeyOnlyAndSealsUnderANewOne) {
  ASSERT_TRUE(core::SetupMasterPassword(tmp_.path(), "geheim123").ok());
  const std::string salt = "00112233445566778899aabbccddeeff";
  const std::vector<uint8_t> key(32, 7), wrong(32, 8), next(32, 9);
  NodeOptions sealed = Options();
  sealed.wallet_key = WalletKey{key, salt};
  std::string private_key;
  {
    // This node has the key from the start, so the private key can be read here for comparison. It
    // ends with the block, before the same folder is opened without a key.
    auto n = Make(Config("w"), sealed);
    ASSERT_NE(n, nullptr);
    private_key = n->WithWallet([](const core::Wallet& w) { return w.private_key(); });
  }
  // Started without the key, the node keeps the wallet locked until the key comes.
  auto n = Make(Config("w"), Options());
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(n->IsWalletLocked());
  EXPECT_EQ(n->WalletEncSalt(), salt);
  // Sealing under a new key is refused while the wallet is locked; the same call succeeds after
  // the unlock below.
  EXPECT_FALSE(n->SaveWalletEncrypted(next, salt).ok());
  EXPECT_FALSE(n->UnlockWallet(wrong).ok());
  // A failed unlock leaves the wallet locked but still usable, so the right key works on the next
  // attempt.
  EXPECT_TRUE(n->IsWalletLocked());
  ASSERT_TRUE(n->UnlockWallet(key).ok());
  EXPECT_FALSE(n->IsWalletLocked());
  EXPECT_EQ(n->WithWallet([](const core::Wallet& w) { return w.private_key(); }), private_key);
  // Sealed again under another key, only that key opens the file.
  ASSERT_TRUE(n->SaveWalletEncrypted(next, salt).ok());
  auto file = core::LoadWalletFromFile(tmp_.File("w"));
  ASSERT_TRUE(file.ok());
  // The old key is tried first on purpose. A successful decryption fills private_key() on this
  // same object, which the last check then reads.
  EXPECT_FALSE(file->DecryptPrivateKey(key).ok());
  ASSERT_TRUE(file->DecryptPrivateKey(next).ok());
  EXPECT_EQ(file->private_key(), private_key);
}

TEST_F(NodeTest, NamesThatEscapeTheDataDirectoryWriteNothing) {
  // The data directory sits one level down so that an escape would land in a folder we see.
  const std::string data = tmp_.File("data");
  fs::create_directories(data);
  // "../x" and ".." climb out of the directory, "a/b" would nest inside it, the blank name has
  // nothing visible in it and the last one holds a line break. The same error prefix is expected
  // for all five.
  for (const std::string name : {"../x", "a/b", "..", "  ", "a\nb"}) {
    SCOPED_TRACE(name);
    config::Config cfg = Config(name);
    cfg.data_dir = data;
    auto n = Node::NewNode(&cfg, Options());
    ASSERT_FALSE(n.ok());
    EXPECT_THAT(n.error().message(), ::testing::StartsWith("ungueltiger Node-Name: "));
  }
  // Covers names that would land inside the data directory, such as "a/b". The listing of the
  // parent below covers "../x", which would leave an "x" beside "data".
  EXPECT_TRUE(fs::is_empty(data));
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(tmp_.path())) top.push_back(e.path().filename());
  EXPECT_EQ(top, std::vector<std::string>{"data"});
}

// ---- node.json

TEST_F(NodeTest, MetadataOfAFreshPeerHoldsOnlyTheFiveKeys) {
  auto n = Make("meta");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->SaveMetadata().ok());
  const std::string path = tmp_.File("meta") + "/node.json";
  // The whole text is compared, so key order, the two-space indent, zeros written as 0 and the
  // absence of a final line break are all part of the format. A further key for an unset field
  // would fail the test as well.
  const std::string expected = std::string("{\n") +
                               "  \"name\": \"meta\",\n"
                               "  \"role\": \"peer\",\n"
                               "  \"address\": \"" +
                               n->address() + "\",\n" +
                               "  \"is_mining\": false,\n"
                               "  \"mining_stats\": {\n"
                               "    \"blocks_mined\": 0,\n"
                               "    \"total_reward\": 0,\n"
                               "    \"hash_rate\": 0,\n"
                               "    \"last_block_time\": 0,\n"
                               "    \"validated_count\": 0\n"
                               "  }\n"
                               "}";
  EXPECT_EQ(Slurp(path), expected);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps only the permission bits before the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The clock and engine are declared before the node, because the options hold plain pointers to
// them and the node must end first.
TEST_F(NodeTest, EngineScoresEnterMetadataOnlyWhenKnown) {
  util::FakeClock clock;
  consensus::Engine engine(consensus::EngineOptions{.clock = &clock});
  NodeOptions o = Options();
  o.engine = &engine;
  auto n = Make(Config("scored"), o);
  ASSERT_NE(n, nullptr);
  // Unknown to the engine: no score keys at all.
  ASSERT_TRUE(n->SaveMetadata().ok());
  std::string text = Slurp(tmp_.File("scored") + "/node.json");
  EXPECT_EQ(text.find("zide_score"), std::string::npos);
  EXPECT_EQ(text.find("blocks_validated"), std::string::npos);

  engine.RegisterValidator("scored", n->address(), true, false, consensus::AddressProof::kProven);
  // The 3 comes back below as blocks_validated. The score is compared with what the engine reports
  // and not with 420, so the test does not depend on how the engine treats a restored score.
  engine.RestoreZideScore("scored", 420, 3, 0);
  ASSERT_GT(engine.GetZideScore("scored"), 0u);
  ASSERT_TRUE(n->SaveMetadata().ok());
  auto meta = LoadNodeMetadata(tmp_.File("scored"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->zide_score, engine.GetZideScore("scored"));
  EXPECT_EQ(meta->blocks_validated, 3u);
}

// Fields get values that differ from their defaults, so one that is lost while reading shows up as
// a difference in the text.
TEST_F(NodeTest, MetadataRoundTripsEveryField) {
  NodeMetadata m;
  m.name = "n";
  m.display_name = "Der Knoten";
  m.role = "candidate";
  m.address = "zv1";
  m.is_mining = true;
  // 1.5 and 0.25 are exact in binary, so comparing the stats with == after the trip through text
  // is sound.
  m.mining_stats = MiningStats{3, 4000, 1.5, 0.25, 9};
  m.bootstrap_candidate = true;
  m.bootstrap_candidate_since = 17;
  m.premium_qualified = true;
  m.blocks_seen = 250;
  m.join_height = 12;
  m.demotion_reason = "offline";
  m.demotion_cooldown_until = 1200;
  m.zide_score = 77;
  m.blocks_validated = 5;
  const std::string dir = tmp_.File("rt");
  fs::create_directories(dir);
  ASSERT_TRUE(util::WriteFileAtomic(dir + "/node.json", m.ToJson()).ok());
  auto back = LoadNodeMetadata(dir);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ToJson(), m.ToJson());
  EXPECT_EQ(back->mining_stats, m.mining_stats);

  // A negative count, a number in place of a name and a missing file are each reported as errors;
  // none of them quietly becomes a default.
  EXPECT_FALSE(NodeMetadata::FromJson(R"({"blocks_seen": -1})").ok());
  EXPECT_FALSE(NodeMetadata::FromJson(R"({"name": 5})").ok());
  EXPECT_FALSE(LoadNodeMetadata(tmp_.File("nowhere")).ok());
}

TEST_F(NodeTest, StoppingAMiningNodeRecordsMiningThenStopsIt) {
  auto n = Make("miner", "validator");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->StartMining().ok());
  // Fetched before Stop, so the test holds the signal that belonged to this mining run and can see
  // it closed afterwards.
  CancelSignalPtr build = n->stop_mining_signal();
  // Removes the events from StartMining, so the last check sees only what Stop added. Ending
  // mining through Stop reports no "mining_stopped".
  Drain(*n);
  n->Stop();
  auto meta = LoadNodeMetadata(tmp_.File("miner"));
  ASSERT_TRUE(meta.ok());
  EXPECT_TRUE(meta->is_mining);
  EXPECT_FALSE(n->is_mining());
  EXPECT_TRUE(build->IsClosed());
  EXPECT_EQ(CountEvents(Drain(*n), "mining_stopped"), 0);
}

// ---- Start and stop

TEST_F(NodeTest, StartOnASecondaryPortAndStopEndsEveryTask) {
  struct Case {
    std::string name;
    std::vector<std::string> bootstrap;
  };
  // The second case names a peer that does not exist on the in-memory network. It serves only to
  // make Start create the dial task.
  const Case cases[] = {{"plain", {}}, {"boot", {"/ip4/10.9.9.9/tcp/4001"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = Config(c.name);
    cfg.bootstrap_peers = c.bootstrap;
    auto n = Make(cfg, Options());
    ASSERT_NE(n, nullptr);
    ASSERT_TRUE(n->Start().ok());
    // A lower bound, because the count covers the whole process and both cases write the same
    // line.
    EXPECT_GE(CountLogs("Sekundaerer lokaler P2P-Port 4002: Validator-Mesh deaktiviert (Port 4001 "
                        "uebernimmt)"),
              1);
    // A task shows in the list once its thread runs.
    EXPECT_TRUE(Eventually([&] { return TaskRunning("healthCheck-" + c.name); }));
    // The dial waits for its delay on the fake clock, so it is still there.
    if (!c.bootstrap.empty()) {
      EXPECT_TRUE(Eventually([] { return TaskRunning("BootstrapPeers"); }));
    } else {
      EXPECT_FALSE(TaskRunning("BootstrapPeers"));
    }

    auto events = Drain(*n);
    // An assertion, not an expectation, since events.front() below would be undefined on an empty
    // vector. Reading front() also requires node_started to be the first event.
    ASSERT_EQ(CountEvents(events, "node_started"), 1);
    const auto& data = events.front().data.as_object();
    EXPECT_EQ(data.at("name").as_string(), c.name);
    EXPECT_EQ(data.at("role").as_string(), "peer");
    EXPECT_EQ(data.at("address").as_string(), n->address());
    EXPECT_EQ(data.at("p2p_id").as_string(), n->host()->host().id().ToString());
    EXPECT_EQ(events.front().node_name, c.name);
    // Start is refused while the node is already running.
    EXPECT_FALSE(n->Start().ok());

    n->Stop();
    // There is no polling here, unlike after Start: by the time Stop returns, the tasks must
    // already have ended.
    EXPECT_FALSE(TaskRunning("healthCheck-" + c.name));
    EXPECT_FALSE(TaskRunning("BootstrapPeers"));
    EXPECT_EQ(CountEvents(Drain(*n), "node_stopped"), 1);
    n->Stop();  // a second stop does nothing
    EXPECT_TRUE(n->events().TryPop() == std::nullopt);
  }
}

// Stop is final, whether the node ran before or not. A caller who wants to run again has to build
// a new node.
TEST_F(NodeTest, AStoppedNodeIsNotStartedAgain) {
  auto fresh = Make("never");
  ASSERT_NE(fresh, nullptr);
  fresh->Stop();
  EXPECT_FALSE(fresh->Start().ok());
  // The refused Start must give up before it creates a host.
  EXPECT_EQ(fresh->host(), nullptr);
  EXPECT_TRUE(Drain(*fresh).empty());  // it never ran, so it reports no stop either

  auto ran = Make("once");
  ASSERT_NE(ran, nullptr);
  ASSERT_TRUE(ran->Start().ok());
  ran->Stop();
  EXPECT_FALSE(ran->Start().ok());
  EXPECT_FALSE(TaskRunning("healthCheck-once"));
}

TEST_F(NodeTest, StartSetsJoinHeightAndStopSavesTheChain) {
  NodeOptions o = Options();
  o.chain_loader = OpenChainOnly(&clock_);
  auto n = Make(Config("chained"), o);
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->chain(), nullptr);
  // 99 is an arbitrary old value. Start must replace it with the height of the chain, so finding
  // 99 afterwards would mean that it was left alone.
  n->set_promotion_fields({.join_height = 99});
  ASSERT_TRUE(n->Start().ok());
  EXPECT_EQ(n->promotion_fields().join_height, n->chain()->GetHeight());
  n->Stop();
  EXPECT_TRUE(fs::exists(tmp_.File("chained") + "/node.json"));
}

TEST_F(NodeTest, DefaultLoaderLoadsTheChainAndRunsTheMigrations) {
  NodeOptions o = Options();
  o.chain_loader = OpenAndLoadChain(&clock_);
  auto n = Make(Config("loaded"), o);
  ASSERT_NE(n, nullptr);
  ASSERT_NE(n->chain(), nullptr);
  // A folder without blocks and no seeds to sync from starts a genesis chain of one block.
  EXPECT_EQ(n->chain()->GetHeight(), 1u);
  // The record file is the visible trace that the migrations ran during the load.
  EXPECT_TRUE(fs::exists(tmp_.File("loaded") + "/migration_record.json"));
  n->Stop();
}

// The migration step the loader installs is process-wide: a chain loaded after the loader and
// its clock are gone runs its migrations on its own clock.
TEST_F(NodeTest, MigrationsOfALaterChainRunOnThatChainsClock) {
  {
    // Held on the heap so that the clock is really freed at the end of the block. A migration step
    // that kept the pointer would then read freed memory when the later chain is initialised.
    auto gone = std::make_unique<util::FakeClock>();
    ChainLoader load = OpenAndLoadChain(gone.get());
    ChainRequest r;
    r.node_dir = tmp_.File("first");
    auto first = load(r);
    ASSERT_TRUE(first.ok()) << first.error().message();
    // Releases the chain while the clock and the loader it came from still exist.
    first->reset();
  }
  util::FakeClock later(util::WallTime(std::chrono::seconds(1'950'000'000)));  // 2031
  core::BlockchainOptions o;
  o.clock = &later;
  // Built without any loader, so only the step left installed by the first load can write the
  // record read below.
  std::unique_ptr<core::Blockchain> chain = core::Blockchain::WithOwnDB(tmp_.File("later"), o);
  chain->InitBlockchain();
  util::Result<std::string> record = util::ReadFile(tmp_.File("later") + "/migration_record.json");
  ASSERT_TRUE(record.ok());
  EXPECT_NE(record->find("2031-"), std::string::npos) << *record;
}

// The step before the load runs only for an archive chain over the shared database, between
// the opening and the load (the database is still empty then; the load makes the genesis block).
TEST_F(NodeTest, DefaultLoaderRunsTheArchiveStepBeforeTheLoad) {
  // Both runs share the same setup and differ only in r.archive, so the difference in calls comes
  // from that flag alone.
  for (const bool archive : {true, false}) {
    SCOPED_TRACE(archive);
    const std::string dir = tmp_.File(archive ? "archive" : "plain");
    auto db = core::BlockDB::Open(dir);
    ASSERT_TRUE(db.ok());
    int calls = 0;
    ChainLoader load =
        OpenAndLoadChain(&clock_, [&](const std::string& data_dir, core::BlockDB& shared) {
          // Counted because the checks in this lambda prove nothing if it is not called; the count
          // is compared after the load.
          ++calls;
          EXPECT_EQ(data_dir, dir);
          // Compares addresses, so the step must get the very database that was passed in and not
          // a second one opened on the same folder.
          EXPECT_EQ(&shared, db->get());
          EXPECT_EQ(shared.Count(), 0u);
        });
    ChainRequest r;
    // The chain uses the shared database passed in r.db. The test keeps its own handle and closes
    // it itself.
    r.own_db = false;
    r.db = *db;
    r.data_dir = dir;
    r.archive = archive;
    r.node_dir = dir + "/n";
    auto chain = load(r);
    ASSERT_TRUE(chain.ok()) << chain.error().message();
    EXPECT_EQ(calls, archive ? 1 : 0);
    EXPECT_EQ((*chain)->GetHeight(), 1u);
    // The chain goes first, because it still works on the database that the next line closes.
    chain->reset();
    ASSERT_TRUE((*db)->Close().ok());
  }
}

// PingPeers returns how many pings it set off, not how many succeeded. A peer without a node name
// counts as one that has not completed the handshake and is skipped.
TEST_F(NodeTest, PingPassSkipsPeersWithoutHandshake) {
  auto n = Make("pinger");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->PingPeers(), 0);  // no host yet
  ASSERT_TRUE(n->Start().ok());
  EXPECT_EQ(n->PingPeers(), 0);  // no peers

  auto peer = net_.NewHost();
  ASSERT_TRUE(peer.ok());
  network::PeerInfo anonymous;
  anonymous.id = (*peer)->id();
  anonymous.connected = true;
  n->host()->tables().AddPeer(anonymous);
  EXPECT_EQ(n->PingPeers(), 0);

  // Same identity as before, now with a name. The name alone turns the result from 0 into 1.
  network::PeerInfo named = anonymous;
  named.node_name = "far";
  n->host()->tables().AddPeer(named);
  // Taken before the pass, because the failure line is written later and may come from another
  // thread.
  const int failed = CountLogs("Ping an ");
  EXPECT_EQ(n->PingPeers(), 1);
  // The peer does not speak the protocol, so the ping fails and says so.
  EXPECT_TRUE(Eventually([&] { return CountLogs("Ping an ") > failed; }));
  n->Stop();
}

// ---- Handler table

TEST(MessageHandlerTable, BindsAllTypesInOrder) {
  const auto table = MessageHandlerTable();
  ASSERT_EQ(table.size(), 27u);
  EXPECT_EQ(table.front().type, "handshake");
  EXPECT_EQ(table.back().type, "mining_standby");
  // The set drops duplicates, so having as many entries as the table shows that no type is bound
  // twice.
  std::set<std::string_view> types;
  for (const auto& b : table) types.insert(b.type);
  EXPECT_EQ(types.size(), 27u);
  // Answers meant for light nodes are no types of a full node.
  EXPECT_FALSE(types.contains("headers"));
  EXPECT_FALSE(types.contains("merkle_proof"));
}

// A type without a handler must cost only that one message. The sender is assembled by hand from a
// host, tables and a protocol handler, since a full node would not send an unknown type.
TEST_F(NodeTest, UnknownTypeIsDroppedAndTheStreamGoesOn) {
  auto n = Make("listener");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->Start().ok());

  auto peer_host = net_.NewHost();
  ASSERT_TRUE(peer_host.ok());
  p2p::Host& ph = **peer_host;
  // Reports any peer as connected and ignores requests to close one, so the sender's tables work
  // without real link tracking.
  struct Links : network::PeerLinks {
    bool IsConnected(const p2p::PeerId&) const override { return true; }
    void ClosePeer(const p2p::PeerId&) override {}
  } links;
  network::PeerTables tables("sender", &links, &clock_);
  network::ProtocolHandler proto(&ph, &tables, {}, &clock_);
  p2p::Host& nh = n->host()->host();
  ASSERT_TRUE(ph.Connect({nh.id(), nh.ListenAddrs()}).ok());

  network::Message bogus = proto.CreateMessage("bogus_type");
  // A message that comes after the unknown one on the same stream, with an effect to see.
  network::MiningPrepPayload prep;
  prep.leader_name = "listener";
  prep.for_round = 3;
  // Thirty seconds ahead of the shared clock, because preparation for a moment already past is not
  // kept. Slot and attempt stay at their defaults, which is why the lookup below asks for round 3
  // with 0 and 0.
  prep.activates_at = clock_.UnixSeconds() + 30;
  auto standby = proto.CreateMessage("mining_standby", prep);
  ASSERT_TRUE(standby.ok());
  // The order matters: the unknown message goes first, so the effect of the second proves that
  // reading went on.
  ASSERT_TRUE(proto.SendMessage(nh.id(), bogus).ok());
  ASSERT_TRUE(proto.SendMessage(nh.id(), *standby).ok());
  // A successful call takes the entry away, so the poll must stop at the first hit, as Eventually
  // does here.
  EXPECT_TRUE(Eventually([&] { return n->ConsumeStandbyPreCommit(3, 0, 0).has_value(); }));
  EXPECT_GE(CountLogs("Unbekannter Nachrichtentyp: bogus_type von"), 1);
  // Both sides are shut down while proto, tables and links still exist, since those are declared
  // later and would be destroyed first.
  n->Stop();
  ph.Close();
}

// ---- Roles and the mining switch

TEST_F(NodeTest, StartMiningTwiceRefusesTheSecond) {
  auto n = Make("twice", "validator");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->StartMining().ok());
  auto second = n->StartMining();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "mining läuft bereits");
  // The refused call adds no event of its own, so exactly one is queued.
  EXPECT_EQ(CountEvents(Drain(*n), "mining_started"), 1);
}

TEST_F(NodeTest, StopMiningWhenOffDoesNothing) {
  auto n = Make("idle");
  ASSERT_NE(n, nullptr);
  // Other tests in this process may have written this line already, so only a change counts.
  const int lines = CountLogs("Mining gestoppt");
  n->StopMiningProcess();
  EXPECT_TRUE(Drain(*n).empty());
  EXPECT_EQ(CountLogs("Mining gestoppt"), lines);
}

// SyncMiningWithRole acts only when the switch and the role disagree. Of the four rows, a mining
// candidate is switched off and an idle premium validator is switched on; the two rows that
// already agree must produce no event.
TEST_F(NodeTest, MiningFollowsTheRole) {
  struct Case {
    std::string role;
    bool on_before;
    bool on_after;
    std::string event;  // "" for none
  };
  const Case cases[] = {
      {"candidate", true, false, "mining_stopped"},
      {"validator-premium", false, true, "mining_started"},
      {"validator", true, true, ""},
      {"peer", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    auto n = Make("sync-" + c.role, c.role);
    ASSERT_NE(n, nullptr);
    if (c.on_before) {
      // StartMining does not check the role, so the test can put a candidate into the state that
      // has to be corrected.
      ASSERT_TRUE(n->StartMining().ok());
    }
    // Throws away the mining_started event of the setup, so what remains comes from the sync.
    Drain(*n);
    n->SyncMiningWithRole();
    EXPECT_EQ(n->is_mining(), c.on_after);
    auto events = Drain(*n);
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].type, c.event);
    }
  }
}

TEST_F(NodeTest, EachStartGetsAFreshStopSignal) {
  auto n = Make("signals", "validator");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->StartMining().ok());
  CancelSignalPtr first = n->stop_mining_signal();
  n->StopMiningProcess();
  EXPECT_TRUE(first->IsClosed());
  first->Close();  // closing again is harmless
  ASSERT_TRUE(n->StartMining().ok());
  CancelSignalPtr second = n->stop_mining_signal();
  // Compares the pointers, so the second run must have an object of its own. If one signal were
  // reopened, work left from the first run would no longer see that it was told to stop.
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->IsClosed());
  EXPECT_TRUE(first->IsClosed());
}

// Without a host there is nobody to announce to, but the role, the event and the log line must
// still change.
TEST_F(NodeTest, SetRoleWithoutHostStillReports) {
  auto n = Make("roles");
  ASSERT_NE(n, nullptr);
  n->SetRole("candidate");
  EXPECT_EQ(n->role(), "candidate");
  EXPECT_FALSE(n->is_mining());  // the switch is the caller's business
  auto events = Drain(*n);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "role_changed");
  EXPECT_EQ(events[0].data.as_object().at("role").as_string(), "candidate");
  EXPECT_GE(CountLogs("Rolle geändert"), 1);
}

TEST_F(NodeTest, AttestationGuardCoversTheHeightUntilDeadlinePlusTwo) {
  auto n = Make("guard");
  ASSERT_NE(n, nullptr);
  const util::WallTime now = clock_.Now();
  const util::WallTime deadline = now + std::chrono::seconds(5);
  // The guard ends two seconds after the deadline: 5 + 2 gives the 7 seconds checked below. It
  // covers height 100 and lower ones.
  n->SetAttestationMiningGuardWithDeadline(100, deadline);
  struct Case {
    uint64_t height;
    util::WallTime at;
    bool active;
  };
  // The last row lies at second 6, after the deadline but inside the two extra seconds. No row may
  // lie past the end, because such a query resets the guard for the checks that follow.
  const Case cases[] = {
      {100, now, true},
      {99, now + std::chrono::seconds(3), true},
      {101, now, false},
      {100, deadline + std::chrono::seconds(1), true},
  };
  for (const Case& c : cases) {
    const GuardState g = n->AttestationMiningGuardActive(c.height, c.at);
    EXPECT_EQ(g.active, c.active) << c.height;
    if (c.active) {
      // This is the full length of the guard and not the time left: it is still 7 at second 3 and
      // at second 6.
      EXPECT_EQ(g.guard_seconds, 7);
    }
  }
  const GuardState first = n->AttestationMiningGuardActive(100, now + std::chrono::seconds(2));
  EXPECT_EQ(first.since_attestation_seconds, 2);
  // The first query after the end resets the guard, so an earlier moment no longer counts.
  EXPECT_FALSE(n->AttestationMiningGuardActive(100, deadline + std::chrono::seconds(2)).active);
  EXPECT_FALSE(n->AttestationMiningGuardActive(100, now).active);
}

// With a deadline 30 seconds in the past, deadline plus two would already be over. The guard then
// lasts two seconds from the moment it is set: active at second 1, over at exactly second 2.
TEST_F(NodeTest, AttestationGuardLastsAtLeastTwoSeconds) {
  auto n = Make("shortguard");
  ASSERT_NE(n, nullptr);
  const util::WallTime now = clock_.Now();
  n->SetAttestationMiningGuardWithDeadline(5, now - std::chrono::seconds(30));
  EXPECT_TRUE(n->AttestationMiningGuardActive(5, now + std::chrono::seconds(1)).active);
  EXPECT_FALSE(n->AttestationMiningGuardActive(5, now + std::chrono::seconds(2)).active);
}

TEST_F(NodeTest, StandbyPreCommitIsHandedOutOnceForItsAttempt) {
  auto n = Make("standby");
  ASSERT_NE(n, nullptr);
  const util::WallTime now = clock_.Now();
  // The attempt starts one second before now, so the preparation is too late and nothing is kept.
  n->PrepareForLeadership(7, 70, 1, now - std::chrono::seconds(1), now + std::chrono::seconds(9));
  EXPECT_FALSE(n->ConsumeStandbyPreCommit(7, 70, 1).has_value());

  // Round 8, slot 80, attempt 2, starting in 65 seconds, which the log line writes as 1m5s.
  n->PrepareForLeadership(8, 80, 2, now + std::chrono::seconds(65), now + std::chrono::seconds(75));
  EXPECT_GE(CountLogs("MiningPrep: STANDBY-2 vorbereitet fuer Runde #8 Slot=80, aktiviert in 1m5s"),
            1);
  // Asking for another attempt finds nothing and leaves the entry in place, so the matching call
  // on the next line still gets it.
  EXPECT_FALSE(n->ConsumeStandbyPreCommit(8, 80, 1).has_value());
  auto got = n->ConsumeStandbyPreCommit(8, 80, 2);
  ASSERT_TRUE(got.has_value());
  // The leader is the node's own name, since it prepared to lead this attempt itself.
  EXPECT_EQ(got->leader, "standby");
  EXPECT_EQ(got->attempt_start, clock_.UnixSeconds() + 65);
  EXPECT_TRUE(got->round_id.empty());
  EXPECT_FALSE(n->ConsumeStandbyPreCommit(8, 80, 2).has_value());
}

TEST_F(NodeTest, ProposalRoundsAreCopiesAndBounded) {
  auto n = Make("rounds");
  ASSERT_NE(n, nullptr);
  consensus::RoundInfo r;
  r.round = 4;
  r.validators = {"a", "b"};
  // The store must keep a copy. The validator "c" is added to r afterwards, and the stored round
  // still has two.
  n->RememberProposalRound("h0", &r);
  r.validators.push_back("c");
  ASSERT_TRUE(n->ProposalRoundInfo("h0").has_value());
  EXPECT_EQ(n->ProposalRoundInfo("h0")->validators.size(), 2u);
  EXPECT_FALSE(n->ProposalRoundInfo("").has_value());
  // An empty key and a null round are ignored. They must not take up a place either, or h0 would
  // already be pushed out by the loop below.
  n->RememberProposalRound("", &r);
  n->RememberProposalRound("none", nullptr);
  EXPECT_FALSE(n->ProposalRoundInfo("none").has_value());
  // Starts at 1 because h0 holds the first place, so the loop brings the store exactly to its cap.
  for (int i = 1; i < static_cast<int>(kProposalRoundsCap); ++i) {
    n->RememberProposalRound("h" + std::to_string(i), &r);
  }
  EXPECT_TRUE(n->ProposalRoundInfo("h0").has_value());  // exactly at the cap
  n->RememberProposalRound("overflow", &r);
  // One entry beyond the cap pushes out the one that was stored first.
  EXPECT_FALSE(n->ProposalRoundInfo("h0").has_value());
  EXPECT_TRUE(n->ProposalRoundInfo("overflow").has_value());
}

// ---- Events and info

TEST_F(NodeTest, FullEventQueueDropsAtOnce) {
  auto n = Make("events");
  ASSERT_NE(n, nullptr);
  for (size_t i = 0; i < kEventQueueCapacity; ++i) {
    ASSERT_TRUE(n->EmitEvent("block_received", {{"index", i}}));
  }
  // A full queue refuses the new event at once and keeps the old ones, so the first event popped
  // below still has index 0.
  EXPECT_FALSE(n->EmitEvent("block_received", {{"index", 100}}));
  EXPECT_EQ(n->events().size(), kEventQueueCapacity);
  auto first = n->events().TryPop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data.as_object().at("index").as_uint64(), 0u);
  EXPECT_EQ(first->timestamp, clock_.Now());
}

// Pop blocks on an empty queue until it is stopped. The request may come before or after the
// thread reaches Pop, and the call must end without a value either way.
TEST_F(NodeTest, EventPopEndsOnStop) {
  EventQueue q(2);
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    EXPECT_FALSE(q.Pop(stop.get_token()).has_value());
    ended = true;
  });
  stop.request_stop();
  t.join();
  EXPECT_TRUE(ended);
}

// None of these nodes starts mining, yet the validator is reported as mining because the info goes
// by the role. The keys for promotion progress appear only for a candidate.
TEST_F(NodeTest, InfoReflectsRoleNotSwitchAndLacksHostParts) {
  struct Case {
    std::string role;
    bool is_mining;
    bool promotion_keys;
  };
  const Case cases[] = {
      {"validator", true, false}, {"candidate", false, true}, {"peer", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    auto n = Make("info-" + c.role, c.role);
    ASSERT_NE(n, nullptr);
    boost::json::object info = n->GetInfo();
    EXPECT_EQ(info.at("is_mining").as_bool(), c.is_mining);
    // Without a host the two keys stay present, one as an empty string and the other as null, so
    // readers find the same keys before and after Start.
    EXPECT_EQ(info.at("p2p_id").as_string(), "");
    EXPECT_TRUE(info.at("multiaddrs").is_null());
    EXPECT_EQ(info.contains("promotion_blocks_required"), c.promotion_keys);
    EXPECT_EQ(info.contains("promotion_status"), c.promotion_keys);
    if (c.promotion_keys) {
      EXPECT_EQ(info.at("promotion_blocks_required").as_uint64(), 200u);
    }
    EXPECT_FALSE(info.contains("zide_score"));  // no engine
    EXPECT_FALSE(info.at("sync_progress").as_object().at("is_syncing").as_bool());
  }
}

TEST_F(NodeTest, InfoOfAStartedNodeNamesItsAddresses) {
  auto n = Make("online");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->Start().ok());
  boost::json::object info = n->GetInfo();
  const std::string id = n->host()->host().id().ToString();
  EXPECT_EQ(info.at("p2p_id").as_string(), id);
  const auto& addrs = info.at("multiaddrs").as_array();
  ASSERT_FALSE(addrs.empty());
  // Each address has to end in the peer's identity to be enough for dialling; the test looks at
  // the first one.
  EXPECT_THAT(std::string(addrs[0].as_string()), ::testing::EndsWith("/p2p/" + id));
  n->Stop();
}

TEST_F(NodeTest, StalePartialSyncIsClearedAfter120Seconds) {
  struct Case {
    int age_seconds;
    bool syncing;
  };
  // Exactly 120 seconds still counts as running, and one second more clears it.
  const Case cases[] = {{120, true}, {121, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age_seconds);
    auto n = Make("partial" + std::to_string(c.age_seconds));
    ASSERT_NE(n, nullptr);
    // Records the current moment as the last progress; the age and the stuck duration are measured
    // from here.
    n->NoteSyncProgress(0, 0);
    n->SetPartialSyncInProgress(true);
    clock_.Advance(std::chrono::seconds(c.age_seconds));
    const auto sync = n->GetInfo().at("sync_progress").as_object();
    EXPECT_EQ(sync.at("is_syncing").as_bool(), c.syncing);
    // GetInfo does more than report: once the sync is stale it clears the node's own flag, so this
    // call agrees with the answer above.
    EXPECT_EQ(n->partial_sync_in_progress(), c.syncing);
    // No peer is above the local height.
    EXPECT_FALSE(sync.contains("target_height"));
    EXPECT_FALSE(sync.contains("progress_percent"));
    EXPECT_EQ(sync.at("stuck_duration_seconds").as_int64(), c.age_seconds);
  }
  // A flag without any recorded progress is stale at once.
  auto n = Make("partial-never");
  ASSERT_NE(n, nullptr);
  n->SetPartialSyncInProgress(true);
  const auto sync = n->GetInfo().at("sync_progress").as_object();
  EXPECT_FALSE(sync.at("is_syncing").as_bool());
  // No height was ever noted for this node, so the key is left out and does not appear as 0.
  EXPECT_FALSE(sync.contains("current_height"));
}

TEST_F(NodeTest, SyncPendingHoldsUntilTheWholeSecond) {
  auto n = Make("pending");
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->IsSyncPending());
  clock_.Advance(std::chrono::milliseconds(300));
  // The mark is counted from the whole second and not from the 300 ms: the wait ends at 15.000 s,
  // not at 15.300 s. This assumes that the fake clock starts on a whole second.
  n->MarkSyncPending(std::chrono::seconds(15));
  clock_.Advance(std::chrono::milliseconds(14'699));  // 14.999 s past the whole second
  EXPECT_TRUE(n->IsSyncPending());
  clock_.Advance(std::chrono::milliseconds(1));  // the whole second 15 s later
  EXPECT_FALSE(n->IsSyncPending());
}

// ---- Promotion

TEST(PromotionCheck, RefusalsInOrder) {
  util::FakeClock clock;
  consensus::Engine engine(consensus::EngineOptions{.clock = &clock});
  // The same height 1200 is also given in the inputs of the cooldown case. At height 1000 that
  // leaves the 200 blocks named in its status.
  engine.SetAddressCooldown("cool", 1200);
  struct Case {
    std::string name;
    // Amounts are whole numbers with eight decimal places: 1'250'000'000 is 12.50 ZIDE,
    // 250'000'000 is 2.50, and 5'000'000'000 is exactly the required 50.
    PromotionInputs in;
    bool with_engine;
    bool eligible;
    std::string status;
  };
  const auto minutes = [](int m) { return util::Nanos(std::chrono::minutes(m)); };
  // The first rule that fails decides the status, so a case meets the rules that come before its
  // own. Ten minutes of uptime at height 12 or 30 passes without any blocks seen, while 31 minutes
  // at height 12 does not. That case shows 0/200 and not 12/200, because a join height of 0 means
  // that it is unknown. The next one shows 160/200, from 260 - 100.
  const Case cases[] = {
      {"validator",
       {.role = "validator", .uptime = minutes(60), .height = 500},
       true,
       false,
       "Nur Candidates koennen promoted werden"},
      {"cooldown",
       {.role = "candidate",
        .address = "cool",
        .demotion_cooldown_until = 1200,
        .uptime = minutes(60),
        .height = 1000},
       true,
       false,
       "Cooldown: 200 Bloecke verbleibend (Demotion)"},
      {"early bootstrap",
       {.role = "candidate", .uptime = minutes(10), .height = 12},
       true,
       true,
       "Alle Voraussetzungen erfuellt"},
      {"early without engine",
       {.role = "candidate", .uptime = minutes(10), .height = 30},
       false,
       true,
       "Alle Voraussetzungen erfuellt"},
      {"late start",
       {.role = "candidate", .uptime = minutes(31), .height = 12},
       false,
       false,
       "Bloecke beobachtet: 0/200"},
      {"blocks seen",
       {.role = "candidate",
        .join_height = 100,
        .blocks_seen = 50,
        .uptime = minutes(60),
        .height = 260},
       true,
       false,
       "Bloecke beobachtet: 160/200"},
      {"demoted before",
       {.role = "candidate",
        .demotion_reason = "offline",
        .blocks_seen = 200,
        .uptime = minutes(60),
        .height = 500},
       true,
       true,
       "Alle Voraussetzungen erfuellt"},
      {"balance short",
       {.role = "candidate",
        .blocks_seen = 300,
        .uptime = minutes(60),
        .height = 500,
        .balance = 1'250'000'000,
        .bonded_for = 250'000'000},
       true,
       false,
       "Guthaben: 12.50/50 ZIDE (davon 2.50 gebondet)"},
      {"balance enough",
       {.role = "candidate",
        .blocks_seen = 300,
        .uptime = minutes(60),
        .height = 500,
        .balance = 5'000'000'000},
       true,
       true,
       "Alle Voraussetzungen erfuellt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PromotionVerdict v = CheckPromotionEligibilityOf(c.in, c.with_engine ? &engine : nullptr);
    EXPECT_EQ(v.eligible, c.eligible);
    EXPECT_EQ(v.status, c.status);
  }
}

// The result is the larger of the stored count and the height minus the join height: 260 - 100 =
// 160 beats 50 but not 500. A join height of 0, or one above the current height, leaves the stored
// count; subtracting 300 from 260 would wrap around in unsigned arithmetic.
TEST(PromotionCheck, EffectiveBlocksSeen) {
  EXPECT_EQ(EffectiveBlocksSeen(100, 50, 260), 160u);
  EXPECT_EQ(EffectiveBlocksSeen(100, 500, 260), 500u);
  EXPECT_EQ(EffectiveBlocksSeen(0, 50, 260), 50u);
  EXPECT_EQ(EffectiveBlocksSeen(300, 50, 260), 50u);
}

// ---- Committee reach and named sends

class NamedSendTest : public NodeTest {
 protected:
  // Builds a started node and a bare remote peer that consists of a host, tables and a protocol
  // handler, then connects the two. The tests enter the remote in the node's tables themselves,
  // with or without a name. A failed ASSERT returns early, which is why Shutdown checks its
  // pointers.
  void SetUp() override {
    node_ = Make("sender");
    ASSERT_NE(node_, nullptr);
    ASSERT_TRUE(node_->Start().ok());
    auto h = net_.NewHost();
    ASSERT_TRUE(h.ok());
    far_ = std::move(h).value();
    far_tables_ = std::make_unique<network::PeerTables>("far", &links_, &clock_);
    far_proto_ = std::make_unique<network::ProtocolHandler>(far_.get(), far_tables_.get(),
                                                            network::ProtocolLimits{}, &clock_);
    far_proto_->RegisterHandler("notification",
                                [this](const network::Message&, const p2p::PeerId&) { ++got_; });
    p2p::Host& nh = node_->host()->host();
    ASSERT_TRUE(nh.Connect({far_->id(), far_->ListenAddrs()}).ok());
  }
  void TearDown() override { Shutdown(); }
  // Ends all traffic; tests whose handlers capture their own locals call it before returning.
  void Shutdown() {
    if (node_) node_->Stop();
    far_proto_.reset();
    if (far_) far_->Close();
  }
  // Tries to add the name first and falls back to AddPeer when that returns false. This lets a
  // test give one identity two names.
  void Know(const std::string& name, const p2p::PeerId& id) {
    network::PeerInfo info;
    info.id = id;
    info.node_name = name;
    info.connected = true;
    if (!node_->host()->tables().AddNameIfAbsent(info)) node_->host()->tables().AddPeer(info);
  }

  struct Links : network::PeerLinks {
    bool IsConnected(const p2p::PeerId&) const override { return true; }
    void ClosePeer(const p2p::PeerId&) override {}
  } links_;
  // The order matters for destruction: the handler points to the host and the tables, so it is
  // declared after them and goes first.
  std::unique_ptr<Node> node_;
  std::unique_ptr<p2p::Host> far_;
  std::unique_ptr<network::PeerTables> far_tables_;
  std::unique_ptr<network::ProtocolHandler> far_proto_;
  // Atomic because the handler may run on another thread than the test that reads it.
  std::atomic<int> got_{0};
};

TEST_F(NamedSendTest, SetRoleAnnouncesTheNewRole) {
  std::atomic<int> announces{0};
  std::string seen_role, payload_role;
  util::Mutex mu;
  far_proto_->RegisterHandler("role_announce", [&](const network::Message& m, const p2p::PeerId&) {
    auto p = m.PayloadAs<network::RoleAnnouncePayload>();
    util::MutexLock l(&mu);
    seen_role = m.sender_role;
    if (p.ok()) payload_role = p->role + "/" + p->node_name + "/" + p->address;
    // Raised last, after both strings are set, so a test that sees the count at 1 can rely on
    // them.
    ++announces;
  });
  network::PeerInfo info;
  info.id = far_->id();
  info.connected = true;
  // The entry has no node name. Role announcements go to such peers too, unlike pings.
  node_->host()->tables().AddPeer(info);
  node_->SetRole("validator");
  ASSERT_TRUE(Eventually([&] { return announces.load() == 1; }));
  // Must come before the return, because the handler refers to locals of this test.
  Shutdown();
  util::MutexLock l(&mu);
  EXPECT_EQ(seen_role, "validator");
  EXPECT_EQ(payload_role, "validator/sender/" + node_->address());
}

TEST_F(NamedSendTest, HealthLoopPingsHandshakenPeers) {
  std::atomic<int> pings{0};
  std::atomic<int64_t> sent_ms{0};
  std::string role;
  util::Mutex mu;
  far_proto_->RegisterHandler("ping", [&](const network::Message& m, const p2p::PeerId&) {
    auto p = m.PayloadAs<network::PingPayload>();
    if (p.ok()) sent_ms = p->sent_unix_ms;
    {
      util::MutexLock l(&mu);
      role = m.sender_role;
    }
    ++pings;
  });
  network::PeerInfo info;
  info.id = far_->id();
  info.node_name = "far";
  info.connected = true;
  node_->host()->tables().AddPeer(info);
  EXPECT_EQ(pings.load(), 0);
  // The loop ticks on the fake clock only: each step is one interval.
  const int64_t start_ms = clock_.UnixMillis();
  // Advances by one interval per failed poll and not just once, because the loop's thread may not
  // be waiting yet when the clock first moves.
  ASSERT_TRUE(Eventually([&] {
    if (pings.load() > 0) return true;
    clock_.Advance(kHealthInterval);
    return false;
  }));
  Shutdown();
  // A lower bound, since the poll may have advanced the clock several times before the ping
  // arrived. It also shows that no ping went out before the first interval was over.
  EXPECT_GE(sent_ms.load(), start_ms + 30'000);
  util::MutexLock l(&mu);
  EXPECT_EQ(role, "peer");
}

TEST_F(NamedSendTest, OneSendPerIdentityAndMissingNames) {
  Know("a", far_->id());
  Know("b", far_->id());
  // "dead" is known under an identity that is not on the network, so its send fails.
  auto ghost = net_.NewHost();
  ASSERT_TRUE(ghost.ok());
  // Copied before the host is closed and freed, because the name "dead" is entered under it
  // afterwards.
  const p2p::PeerId ghost_id = (*ghost)->id();
  (*ghost)->Close();
  ghost->reset();
  Know("dead", ghost_id);

  network::NotificationPayload payload;
  payload.id = "n1";
  // Names are trimmed and repeats dropped, so " a" and the last "a" are one. "a" and "b" share an
  // identity and cost one send, yet both count as reached. A name whose send fails is listed as
  // missing, just like an unknown one.
  const NamedSendReport r = node_->SendMessageToNodeNamesDetailed(
      "notification", payload, {" a", "b", "nobody", "dead", "a"});
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.reached, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.missing, (std::vector<std::string>{"nobody", "dead"}));
  EXPECT_TRUE(Eventually([&] { return got_.load() == 1; }));

  // Own name counts, a known connected name counts, the rest not.
  EXPECT_EQ(node_->CountKnownCommitteePeers({"sender", "a", "nobody", "dead", " sender"}), 2);
}

TEST_F(NodeTest, NamedSendWithoutHostReachesNobody) {
  auto n = Make("offline");
  ASSERT_NE(n, nullptr);
  const NamedSendReport r = n->SendMessageToNodeNamesDetailed(
      "notification", network::NotificationPayload{}, {"x", " x", "y"});
  EXPECT_EQ(r.sent, 0);
  EXPECT_TRUE(r.reached.empty());
  // Trimming and dropping repeats happen without a host as well: three names go in and two come
  // back.
  EXPECT_EQ(r.missing, (std::vector<std::string>{"x", "y"}));
  // Even the node's own name does not count while it has no host.
  EXPECT_EQ(n->CountKnownCommitteePeers({"offline"}), 0);
  EXPECT_TRUE(n->GetActiveValidators().empty());
}

TEST_F(NodeTest, ValidatorPeersInListOrder) {
  auto n = Make("lister");
  ASSERT_NE(n, nullptr);
  ASSERT_TRUE(n->Start().ok());
  struct Row {
    std::string name, role, address;
  };
  // Each row fails or passes for its own reason: v1 has everything, p1 has the wrong role, v2 has
  // no address and so appears only among the names, and the last one has no name.
  const Row rows[] = {{"v1", "validator", "zv-v1"},
                      {"p1", "peer", "zv-p1"},
                      {"v2", "validator-premium", ""},
                      {"", "validator", "zv-anon"}};
  // Keeps the hosts alive until the test ends, since the loop would otherwise free each one right
  // after adding it.
  std::vector<std::unique_ptr<p2p::Host>> hosts;
  for (const Row& row : rows) {
    auto h = net_.NewHost();
    ASSERT_TRUE(h.ok());
    network::PeerInfo info;
    info.id = (*h)->id();
    info.node_name = row.name;
    info.role = row.role;
    info.address = row.address;
    info.connected = true;
    n->host()->tables().AddPeer(info);
    hosts.push_back(std::move(h).value());
  }
  auto addrs = n->GetActiveValidators();
  auto names = n->GetValidatorNames();
  // Sorted because the test does not fix the order in which the lists come back.
  std::sort(addrs.begin(), addrs.end());
  std::sort(names.begin(), names.end());
  // The peer list is the named one once any peer has a name; the anonymous validator is not in it.
  EXPECT_EQ(addrs, (std::vector<std::string>{"zv-v1"}));
  EXPECT_EQ(names, (std::vector<std::string>{"v1", "v2"}));
  n->Stop();
}

TEST_F(NodeTest, RoundAddressesOverlayTheEngine) {
  util::FakeClock clock;
  consensus::Engine engine(consensus::EngineOptions{.clock = &clock});
  engine.RegisterValidator("y", "engine-y", true, true, consensus::AddressProof::kProven);
  engine.RegisterValidator("z", "engine-z", true, true, consensus::AddressProof::kProven);
  NodeOptions o = Options();
  o.engine = &engine;
  auto n = Make(Config("rounder"), o);
  ASSERT_NE(n, nullptr);

  // Without a round the result is the engine's view alone.
  auto plain = n->RoundKnownValidatorAddresses(nullptr);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->at("z"), "engine-z");

  consensus::RoundInfo r;
  // Names and addresses are matched by position. The address list is shorter, so "y" gets an empty
  // address, and the blank third name is skipped.
  r.validators = {"x", "y", "  "};
  r.validator_addresses = {"ax"};
  r.attestation_committee = {"w"};
  r.attestation_addresses = {"aw"};
  auto m = n->RoundKnownValidatorAddresses(&r);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("x"), "ax");
  EXPECT_EQ(m->at("y"), "");  // the round's empty address replaces the engine's
  EXPECT_EQ(m->at("z"), "engine-z");
  EXPECT_EQ(m->at("w"), "aw");
  EXPECT_FALSE(m->contains(""));

  auto bare = Make("bare");
  ASSERT_NE(bare, nullptr);
  // With neither an engine nor a round there is nothing to report, and that is no value at all,
  // not an empty map.
  EXPECT_FALSE(bare->RoundKnownValidatorAddresses(nullptr).has_value());
  auto from_round = bare->RoundKnownValidatorAddresses(&r);
  ASSERT_TRUE(from_round.has_value());
  // Only the round contributes here: x, y and w. The blank name is not counted.
  EXPECT_EQ(from_round->size(), 3u);
}

}  // namespace
}  // namespace zovuduv::node
