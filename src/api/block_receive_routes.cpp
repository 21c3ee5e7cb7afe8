/*
 * Lets HTTP callers hand blocks to the local nodes, and lets this node pull blocks from or push
 * them to another one. Single blocks and batches go through the chain's own acceptance; the raw
 * route instead writes to the block database and its indexes, leaving the running chain as it is.
 * The pull and push handlers first compare heights with the other side, then move batches until
 * one brings no progress. One immutable handler object is shared by the five routes, so a request
 * keeps its state in local variables. Registration also sets up the chain read routes over the
 * same manager.
 */
#include "api/block_receive_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "api/api_util.h"
#include "api/chain_routes.h"
#include "config/env.h"
#include "core/block/block.h"
#include "core/blockchain/blockchain.h"
#include "core/blockdb/blockdb.h"
#include "httpclient/client.h"
#include "logging/logger.h"
#include "node/manager/manager.h"
#include "pagestore/bucket.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::api {
namespace {

namespace json = boost::json;

constexpr std::string_view kBadBlocks = "Ungueltige Block-Daten";
constexpr std::string_view kNoChain = "Keine Blockchain verfuegbar";
constexpr size_t kMaxAnswerBytes = size_t{128} << 20;
constexpr size_t kSmallAnswerBytes = size_t{1} << 20;
constexpr int64_t kPullLimit = 100;
constexpr uint64_t kPushBatch = 100;
constexpr util::Nanos kSyncTimeout = std::chrono::seconds(30);
constexpr util::Nanos kHeightTimeout = std::chrono::seconds(10);
constexpr util::Nanos kPushTimeout = std::chrono::seconds(60);

// The first limit lies 1024 above 128 MiB, the cap for both a batch body and a pulled answer, so a
// text that passed those caps still fits here.
const util::json::ParseLimits kBatchLimits{kMaxAnswerBytes + 1024, 1000};

// The list of blocks of a batch body or a bulk answer; null entries stay empty. None when the
// text is not a list or an entry is not a block.
std::optional<std::vector<std::optional<core::Block>>> DecodeBlockList(std::string_view text) {
  util::Result<json::value> v = util::json::Parse(text, kBatchLimits);
  // A parse failure and a valid non-list both give none, while "[]" gives an empty list. Callers
  // that must not go on with nothing therefore check for both.
  if (!v.ok() || !v->is_array()) return std::nullopt;
  std::vector<std::optional<core::Block>> out;
  out.reserve(v->get_array().size());
  for (const json::value& e : v->get_array()) {
    if (e.is_null()) {
      // The empty entry keeps the list's length, so the count of received blocks that
      // ReceiveBlocks logs includes nulls.
      out.emplace_back();
      continue;
    }
    util::Result<core::Block> b = core::BlockFromJson(e);
    // One bad entry discards the whole list, including the blocks decoded before it, so no caller
    // ever applies part of a malformed batch.
    if (!b.ok()) return std::nullopt;
    out.emplace_back(std::move(*b));
  }
  return out;
}

// A JSON number as an unsigned integer (fractions cut off, negatives and other values 0).
uint64_t AsUnsigned(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return v->get_int64() > 0 ? static_cast<uint64_t>(v->get_int64()) : 0;
  // Numbers written with an exponent or a fraction can arrive as doubles: 9e3 becomes 9000 and 7.9
  // becomes 7.
  if (v->is_double()) {
    const double d = v->get_double();
    if (!std::isfinite(d) || d <= 0) return 0;
    // As a double this literal rounds to 2^64, one more than a uint64_t can hold. Casting that or
    // anything larger would be undefined behaviour, so such values are clamped before the cast.
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  return 0;
}

// The number under `key` of a JSON object text; 0 when unreadable.
uint64_t NumberIn(std::string_view text, std::string_view key) {
  util::Result<json::value> v = util::json::Parse(text);
  // The 0 has a meaning for the callers: a source height of 0 makes the pull report that it is up
  // to date, a target height of 0 makes the push start at block 0, and an added count of 0 ends
  // the push.
  if (!v.ok() || !v->is_object()) return 0;
  return AsUnsigned(v->get_object().if_contains(key));
}

// The first 8 bytes big-endian.
uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  // The cast through uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
  // be sign-extended and overwrite the higher bits. The bytes 0…0, 1, 2 give 258.
  for (char c : b) v = (v << 8) | static_cast<uint8_t>(c);
  return v;
}

// The methods are const and change no member after construction, which lets handler threads share
// one object without a lock here. Changes to chain and database are left to those objects' own
// methods.
class ReceiveHandlers {
 public:
  explicit ReceiveHandlers(BlockReceiveDeps deps) : deps_(std::move(deps)) {
    if (!deps_.env) deps_.env = &config::ProcessEnv;
    // A caller's client is only borrowed. Without one, the object makes its own and points
    // deps_.client at it, so the two must live equally long. If that fails, construction still
    // succeeds: the pointer stays null and the saved text is returned as a 502 by the two routes
    // that call out.
    if (deps_.client == nullptr) {
      util::Result<std::unique_ptr<httpclient::Client>> c = httpclient::NewClient();
      if (c.ok()) {
        own_client_ = std::move(*c);
        deps_.client = own_client_.get();
      } else {
        client_error_ = c.error().message();
      }
    }
  }

  void Receive(const Request& req, Response& res) const {
    util::Result<json::value> v = util::json::Parse(req.body());
    if (!v.ok() || !v->is_object()) {
      JsonError(res, kBadBlocks, 400);
      return;
    }
    const json::value* raw = v->get_object().if_contains("block");
    // A missing or null block gets its own error text, so it has to be caught before decoding,
    // where it would be reported as bad block data.
    if (raw == nullptr || raw->is_null()) {
      JsonError(res, "Kein Block im Payload", 400);
      return;
    }
    util::Result<core::Block> block = core::BlockFromJson(*raw);
    if (!block.ok()) {
      JsonError(res, kBadBlocks, 400);
      return;
    }
    int64_t accepted = 0;
    // Without a manager the block is still decoded and the answer is a 200 with accepted 0 and
    // success false, not an error.
    if (deps_.manager != nullptr) {
      for (const node::NodePtr& n : deps_.manager->GetAllNodes()) {
        // A refusal by one node does not stop the loop, so each local node gets its own chance to
        // take the block.
        if (n->ReceiveBlock(*block, "http-push")) ++accepted;
      }
    }
    json::object o;
    o["success"] = accepted > 0;
    o["accepted"] = accepted;
    o["height"] = block->index;
    JsonValueResponse(res, o);
  }

  void ReceiveBlocks(const Request& req, Response& res) const {
    const node::NodePtr node = Preferred();
    if (node == nullptr) {
      JsonError(res, kNoChain, 503);
      return;
    }
    auto blocks = DecodeBlockList(req.body());
    // A list of nulls passes this check, because its entries exist; AppendMissing then skips them
    // and the answer is added 0.
    if (!blocks || blocks->empty()) {
      JsonError(res, kBadBlocks, 400);
      return;
    }
    core::Blockchain& chain = *node->chain();
    const int64_t added = AppendMissing(chain, *blocks);
    logging::Info(logging::kCatChain, kApiComponent,
                  "receive-blocks: %d/%d Bloecke hinzugefuegt (Hoehe jetzt #%d)", added,
                  blocks->size(), chain.GetHeight());
    json::object o;
    o["added"] = added;
    JsonValueResponse(res, o);
  }

  void ReceiveBlocksRaw(const Request& req, Response& res) const {
    // The comparison is with an optional, so an unset variable differs from "1" just as "true" or
    // " 1" does. It comes before the body is looked at and is repeated on each request.
    if (deps_.env("ZOVUDUV_RESTORE_MODE") != std::optional<std::string>("1")) {
      JsonError(res, "Restore-Mode nicht aktiv (ZOVUDUV_RESTORE_MODE=1 erforderlich)", 403);
      return;
    }
    const node::NodePtr node = Preferred();
    if (node == nullptr) {
      JsonError(res, kNoChain, 503);
      return;
    }
    const std::shared_ptr<core::BlockDB> db = node->chain()->GetBlockDB();
    if (db == nullptr) {
      JsonError(res, "Keine BlockDB verfuegbar", 503);
      return;
    }
    auto entries = DecodeBlockList(req.body());
    std::vector<core::Block> blocks;
    if (entries) {
      for (auto& e : *entries) {
        // A null entry has nothing to write.
        if (e) blocks.push_back(std::move(*e));
      }
    }
    // Covers three cases at once: a body that is no block list, an empty list and a list of nulls.
    // Later code relies on it when it calls front() and back().
    if (blocks.empty()) {
      JsonError(res, kBadBlocks, 400);
      return;
    }
    // All blocks go through a single Update call, and the first error ends the loop and becomes
    // the 500 answer. Neither the order of the blocks nor their link to the stored chain is
    // checked here.
    util::Result<> put = db->Update([&](core::BlockDB::WriteTxn& txn) -> util::Result<> {
      pagestore::Bucket* bucket = txn.tx().Bucket(core::kBlocksBucket);
      if (bucket == nullptr) return util::Error("bucket blocks fehlt");
      for (const core::Block& b : blocks) {
        // This local hides the namespace alias json until the end of the loop body; the answer
        // object below lies outside that scope.
        util::Result<std::string> json = core::EncodeBlock(b);
        if (!json.ok()) {
          return util::Errorf("block #%d serialisieren fehlgeschlagen: %w", b.index, json.error());
        }
        ZV_RETURN_IF_ERROR(bucket->Put(core::HeightToKey(b.index), *json));
        // The indexes and the block-hash map must cover every stored height, or lookups by
        // hash and by transaction would answer from what these blocks replaced.
        ZV_RETURN_IF_ERROR(txn.IndexBlock(b));
      }
      return util::Ok();
    });
    if (!put.ok()) {
      JsonError(res, util::Format("PutBatch fehlgeschlagen: %v", put.error()), 500);
      return;
    }
    const core::Block& last = blocks.back();
    // The stored height is a count, one more than the index of the list's last block: a batch of
    // 10 to 19 gives 20.
    const uint64_t meta_height = last.index + 1;
    // Stays empty when the bucket or the key is missing or the value is not 8 bytes long; the
    // height is then written as if none had been stored.
    std::optional<uint64_t> stored;
    (void)db->View([&](pagestore::Tx& tx) -> util::Result<> {
      pagestore::Bucket* meta = tx.Bucket(core::kMetaBucket);
      if (meta == nullptr) return util::Ok();
      util::Result<std::optional<std::string_view>> h = meta->Get("height");
      if (h.ok() && *h && (*h)->size() == 8) stored = BigEndian(**h);
      return util::Ok();
    });
    // The height is only ever raised. With a batch ending at 19, a stored 30 stays, while a stored
    // 15 becomes 20.
    if (!stored || *stored < meta_height) {
      // Best effort: the blocks are written; a later start reads the height from the store.
      (void)db->Update([&](core::BlockDB::WriteTxn& txn) {
        return txn.SaveMeta(meta_height, static_cast<uint32_t>(last.difficulty));
      });
    }
    logging::Info(logging::kCatChain, kApiComponent,
                  "receive-blocks-raw: %d Bloecke direkt in DB geschrieben (#%d–#%d), "
                  "meta-height=%d",
                  blocks.size(), blocks.front().index, last.index, meta_height);
    json::object o;
    o["written"] = static_cast<uint64_t>(blocks.size());
    o["from"] = blocks.front().index;
    o["to"] = last.index;
    JsonValueResponse(res, o);
  }

  void HTTPSync(const Request& req, Response& res) const {
    std::string source;
    util::Result<json::object> body = util::json::ParseObject(req.body());
    if (body.ok()) (void)util::json::GetString(*body, "source_url", &source);
    // An unreadable body, a missing source_url and an empty one share one answer, since the result
    // of GetString is dropped and source simply stays empty.
    if (!body.ok() || source.empty()) {
      JsonError(res, "source_url Parameter fehlt", 400);
      return;
    }
    const node::NodePtr node = Preferred();
    if (node == nullptr) {
      JsonError(res, kNoChain, 503);
      return;
    }
    core::Blockchain& chain = *node->chain();
    const uint64_t local = chain.GetHeight();
    util::Result<httpclient::Response> status =
        Client() != nullptr
            ? Client()->Get(source + "/api/mining/status", kSyncTimeout, kSmallAnswerBytes)
            : util::Result<httpclient::Response>(util::Error(client_error_));
    if (!status.ok()) {
      JsonError(res, util::Format("Source nicht erreichbar: %v", status.error()), 502);
      return;
    }
    const uint64_t source_height = NumberIn(status->body, "highest_block");
    json::object o;
    // Equal heights count as up to date, and so does a source whose height could not be read. The
    // answer then carries a message instead of success and blocks_added.
    if (local >= source_height) {
      o["message"] = "Bereits auf aktuellem Stand";
      o["local_height"] = local;
      o["source_height"] = source_height;
      JsonValueResponse(res, o);
      return;
    }
    int64_t total = 0;
    // Each pass asks again from the chain's current height, so blocks that arrived by another way
    // meanwhile are not requested. A failed request, an unusable or empty list, or a pass that
    // adds nothing ends the loop. What was added until then is still reported with a 200, and the
    // need for progress keeps a misbehaving source from holding the loop forever.
    while (true) {
      const std::string url =
          util::Format("%s/api/blockchain/blocks?from=%d&limit=%d&ascending=true", source,
                       chain.GetHeight(), kPullLimit);
      // No null check is needed here: without a client the status request above would already have
      // failed and returned.
      util::Result<httpclient::Response> r = Client()->Get(url, kSyncTimeout, kMaxAnswerBytes);
      if (!r.ok()) break;
      auto blocks = DecodeBlockList(r->body);
      if (!blocks || blocks->empty()) break;
      const int64_t added = AppendMissing(chain, *blocks);
      if (added == 0) break;
      total += added;
    }
    o["success"] = total > 0;
    o["blocks_added"] = total;
    o["local_height"] = chain.GetHeight();
    o["source_height"] = source_height;
    JsonValueResponse(res, o);
  }

  void PushBlocksTo(const Request& req, Response& res) const {
    std::string target;
    uint64_t from_height = 0;
    util::Result<json::object> body = util::json::ParseObject(req.body());
    util::Result<> decoded = body.ok() ? util::json::GetString(*body, "target_url", &target)
                                       : util::Result<>(body.error());
    // Runs only if the steps before succeeded, because body must not be dereferenced after a
    // failed parse. A from_height of the wrong kind, such as -1, ends in the same error as a
    // missing target.
    if (decoded.ok()) decoded = util::json::GetUint64(*body, "from_height", &from_height);
    if (!decoded.ok() || target.empty()) {
      JsonError(res, "target_url Parameter fehlt", 400);
      return;
    }
    const node::NodePtr node = Preferred();
    if (node == nullptr) {
      JsonError(res, kNoChain, 503);
      return;
    }
    const core::Blockchain& chain = *node->chain();
    const uint64_t local = chain.GetHeight();
    if (local == 0) {
      JsonError(res, "Lokale Chain leer", 503);
      return;
    }
    util::Result<httpclient::Response> h =
        Client() != nullptr
            ? Client()->Get(target + "/api/network/height", kHeightTimeout, kSmallAnswerBytes)
            : util::Result<httpclient::Response>(util::Error(client_error_));
    if (!h.ok()) {
      JsonError(res, util::Format("Ziel nicht erreichbar: %v", h.error()), 502);
      return;
    }
    const uint64_t target_height = NumberIn(h->body, "height");
    json::object o;
    if (target_height >= local) {
      o["message"] = "Ziel bereits auf aktuellem Stand";
      o["local_height"] = local;
      o["target_height"] = target_height;
      JsonValueResponse(res, o);
      return;
    }
    // A caller may move the start back but not forward, as starting above the target's height
    // would leave a gap. With a target at 40, from_height 10 starts at 10, while 0 and 90 start at
    // 40.
    uint64_t next = from_height > 0 && from_height < target_height ? from_height : target_height;
    int64_t total = 0;
    while (true) {
      std::string batch = "[";
      uint64_t count = 0;
      for (; count < kPushBatch; ++count) {
        const std::optional<core::Block> b = chain.GetBlockByIndex(next + count);
        // A missing or unencodable block ends the batch but not the push: the blocks gathered
        // before it are still sent, and the next pass starts at that same block and stops with
        // count 0.
        if (!b) break;
        util::Result<std::string> json = core::EncodeBlock(*b);
        if (!json.ok()) break;
        if (count > 0) batch.push_back(',');
        batch += *json;
      }
      if (count == 0) break;
      batch.push_back(']');
      util::Result<httpclient::Response> r =
          Client()->Post(target + "/api/chain/receive-blocks", "application/json", std::move(batch),
                         kPushTimeout, kSmallAnswerBytes);
      if (!r.ok()) {
        logging::Warn(logging::kCatChain, kApiComponent,
                      "push-blocks-to: Fehler bei Batch ab #%d zu %s: %v", next, target, r.error());
        break;
      }
      const uint64_t added = NumberIn(r->body, "added");
      // The number comes from the other node, so at most 100 per batch is credited; a huge value
      // can neither inflate the total nor overflow it.
      total += static_cast<int64_t>(std::min<uint64_t>(added, kPushBatch));
      // Advances by what was sent, not by what was added, because the target skips blocks it
      // already holds. Starting at 10 against a height of 40, the first batch adds 70 but the next
      // starts at 110.
      next += count;
      if (added == 0) break;
    }
    o["success"] = total > 0;
    o["blocks_pushed"] = total;
    o["local_height"] = local;
    o["target_height"] = target_height;
    JsonValueResponse(res, o);
  }

 private:
  // Appends, in list order, the blocks at and above the chain's height through block
  // acceptance, skipping null entries and held blocks; stops at the first refusal.
  static int64_t AppendMissing(core::Blockchain& chain,
                               const std::vector<std::optional<core::Block>>& blocks) {
    int64_t added = 0;
    for (const std::optional<core::Block>& b : blocks) {
      // The height is read anew for each block because every append raises it. At height 5, the
      // list 5, 5, 6 appends the first 5, skips the second as held and goes on with 6.
      if (!b || b->index < chain.GetHeight()) continue;
      if (!chain.AddBlock(*b).ok()) break;
      ++added;
    }
    return added;
  }

  node::NodePtr Preferred() const {
    if (deps_.manager == nullptr) return nullptr;
    node::NodePtr n = deps_.manager->GetPreferredNode();
    // A node without a chain counts as no node, so callers need a single null check before
    // dereferencing chain().
    return n != nullptr && n->chain() != nullptr ? n : nullptr;
  }

  httpclient::Client* Client() const { return deps_.client; }

  BlockReceiveDeps deps_;
  std::unique_ptr<httpclient::Client> own_client_;
  std::string client_error_;
};

// `own_body_check`: the handler refuses a body that is no block list with its own text, and
// a batch of many megabytes is not worth parsing twice.
Route MakePost(std::string pattern, size_t limit, std::shared_ptr<const ReceiveHandlers> h,
               void (ReceiveHandlers::*fn)(const Request&, Response&) const,
               bool own_body_check = false, std::string_view bad_body = kBadBodyError) {
  Route r = MemberRoute(std::move(pattern), Methods::kPost, std::move(h), fn, limit);
  // Turns off the route's general JSON check for handlers that parse the body themselves. For the
  // other routes a malformed body is answered with bad_body.
  r.json_body = !own_body_check;
  r.bad_body_error = bad_body;
  return r;
}

}  // namespace

std::vector<Route> BlockReceiveRoutes(BlockReceiveDeps deps) {
  // The routes share ownership of this object, so it and any client it made live as long as the
  // last of them.
  auto h = std::make_shared<const ReceiveHandlers>(std::move(deps));
  return {
      MakePost("/api/block/receive", kBlockReceiveBodyLimit, h, &ReceiveHandlers::Receive, true),
      MakePost("/api/chain/receive-blocks", kBlockBatchBodyLimit, h,
               &ReceiveHandlers::ReceiveBlocks, true),
      MakePost("/api/chain/receive-blocks-raw", kBlockBatchBodyLimit, h,
               &ReceiveHandlers::ReceiveBlocksRaw, true),
      MakePost("/api/chain/http-sync", kDefaultBodyLimit, h, &ReceiveHandlers::HTTPSync, false,
               "source_url Parameter fehlt"),
      MakePost("/api/chain/push-blocks-to", kDefaultBodyLimit, h, &ReceiveHandlers::PushBlocksTo,
               false, "target_url Parameter fehlt"),
  };
}

void RegisterBlockRoutes(Router* router, node::Manager* manager, util::Clock* clock,
                         httpclient::Client* client) {
  ChainRouteDeps chain;
  chain.manager = manager;
  chain.clock = clock;
  // The callbacks hold the bare manager pointer, so the manager must outlive the router. Without a
  // manager they stay unset instead of being called on null.
  if (manager != nullptr) {
    chain.seed_must_refuse_bulk = [manager] { return manager->SeedMustRefuseHistoricalBulkSync(); };
    chain.chain_health = [manager] { return manager->GetChainHealth(); };
  }
  RegisterChainRoutes(router, std::move(chain));
  BlockReceiveDeps receive;
  receive.manager = manager;
  // env is left unset here, so the restore switch is read from the process environment.
  receive.client = client;
  for (Route& r : BlockReceiveRoutes(std::move(receive))) router->Handle(std::move(r));
}

}  // namespace zovuduv::api
