// Test support of the backup service over a manager: archive nodes over chains of valid blocks,
// a service attached to the manager with a fake seed client, chunk files of chosen blocks, and
// seed answers. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/blockdb/blockdb.h"
#include "httpclient/fake_client.h"
#include "node/backup/backup_logs.h"
#include "node/backup/chain_backup.h"
#include "node/instance/test_block_maker.h"
#include "node/manager/manager_test_support.h"
#include "util/file.h"
#include "util/format.h"

namespace zovuduv::node::testing {

class ServiceTest : public ManagerTest {
 protected:
  ServiceTest() {
    clock_.SetWall(util::WallTime(std::chrono::seconds(kMakerNow)));
    loader_ = OpenAndLoadChain(&clock_);
    mgr().set_data_dir(data_dir_);
    (void)util::MakeDirs(data_dir_);
    rec_->history_fill_complete = true;
  }
  // The service's tasks use it: they end before it goes.
  ~ServiceTest() override {
    if (mgr_) mgr_->StopAll();
  }

  // A new manager over empty data and backup folders.
  void Fresh() {
    if (mgr_) mgr_->StopAll();
    mgr_.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
    std::filesystem::remove_all(BackupDir(), ec);
    (void)util::MakeDirs(data_dir_);
    mgr().set_data_dir(data_dir_);
  }
  NodePtr MakeNode(const std::string& name, size_t wallet, bool archive = true) {
    PlaceWallet("data/" + name, wallet);
    auto n = mgr().CreateNode(Cfg(name));
    EXPECT_TRUE(n.ok()) << n.error().message();
    if (!n.ok()) return nullptr;
    (*n)->chain()->SetArchiveMode(archive);
    return *n;
  }
  // Grows the node's chain to `height` blocks of the maker's chain.
  void GrowTo(Node& node, uint64_t height) {
    if (maker_.Height() < height) maker_.Extend(static_cast<int>(height - maker_.Height()));
    const uint64_t have = node.chain()->GetHeight();
    if (have >= height) return;
    std::vector<core::Block> run(maker_.blocks().begin() + static_cast<std::ptrdiff_t>(have),
                                 maker_.blocks().begin() + static_cast<std::ptrdiff_t>(height));
    ASSERT_TRUE(TestBlockMaker::Feed(*node.chain(), run).ok());
  }
  std::shared_ptr<ChainBackupService> Service(ChainBackupOptions o = {}) {
    if (!o.http) o.http = http_;
    if (!o.push_peers) o.push_peers = [this] { return push_peers_; };
    auto s = MakeChainBackup(std::move(o));
    s->Attach(&mgr());
    return s;
  }
  // A service that a new manager (made before any node) holds as its chain backup, as the
  // program wires it: node creation starts it and StopAll stops it.
  std::shared_ptr<ChainBackupService> ManagedService(ChainBackupOptions o = {}) {
    if (!o.http) o.http = http_;
    if (!o.push_peers) o.push_peers = [this] { return push_peers_; };
    auto s = MakeChainBackup(std::move(o));
    if (mgr_) mgr_->StopAll();
    mgr_.reset();
    ManagerOptions mo;
    mo.clock = &clock_;
    mo.node_options = NodeTemplate();
    mo.services = rec_->AsServices(rec_);
    mo.services.chain_backup = s;
    mo.peer_registry_push.client = std::make_shared<httpclient::FakeClient>();
    mgr_ = std::make_unique<Manager>(std::move(mo));
    mgr_->set_data_dir(data_dir_);
    s->Attach(mgr_.get());
    return s;
  }
  std::string BackupDir() const { return ChainBackupDir(data_dir_); }
  bool ChunkExists(uint64_t start, uint64_t end) const {
    return util::FileExists(BackupDir() + "/" + BackupChunkName(start, end));
  }
  // A chunk file of the maker's blocks start..end; `tamper` changes one block's stored hash.
  void WriteChunk(uint64_t start, uint64_t end, std::optional<uint64_t> tamper = std::nullopt) {
    if (maker_.Height() <= end) maker_.Extend(static_cast<int>(end + 1 - maker_.Height()));
    std::vector<core::Block> run(maker_.blocks().begin() + static_cast<std::ptrdiff_t>(start),
                                 maker_.blocks().begin() + static_cast<std::ptrdiff_t>(end + 1));
    for (core::Block& b : run) {
      if (tamper && b.index == *tamper) b.hash = std::string(64, 'e');
    }
    ASSERT_TRUE(util::MakeDirs(BackupDir()).ok());
    ASSERT_TRUE(WriteBlocksGzip(pagestore::Env::Default(),
                                BackupDir() + "/" + BackupChunkName(start, end), run)
                    .ok());
  }
  void WriteMeta(const BackupMeta& meta) {
    ASSERT_TRUE(util::MakeDirs(BackupDir()).ok());
    ASSERT_TRUE(SaveBackupMeta(pagestore::Env::Default(), BackupDir(), meta).ok());
  }
  // The JSON array of the maker's blocks from..to, as a seed's block list answers.
  std::string BlocksJson(const std::vector<core::Block>& blocks, uint64_t from, uint64_t to) {
    std::string out = "[";
    for (uint64_t i = from; i <= to; ++i) {
      if (out.size() > 1) out += ",";
      out += core::EncodeBlock(blocks[i]).value();
    }
    return out + "]";
  }
  std::vector<std::string> Events(const std::string& action) {
    std::vector<std::string> out;
    for (const auto& e : ReadBackupRepairEventsTail(BackupDir(), 80)) {
      if (e.at("action").as_string() != action) continue;
      std::string line;
      for (const char* k : {"file", "heights", "detail"}) {
        if (const auto* v = e.if_contains(k)) line += std::string(v->as_string()) + "|";
      }
      out.push_back(line);
    }
    return out;
  }

  const std::string data_dir_ = tmp_.File("data");
  TestBlockMaker maker_{tmp_.File("maker")};
  std::shared_ptr<httpclient::FakeClient> http_ = std::make_shared<httpclient::FakeClient>();
  std::vector<std::string> push_peers_;
};

}  // namespace zovuduv::node::testing
