#include "node/sync/seed_answers.h"

#include <utility>

#include <boost/json/value.hpp>

#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

// Takes the blocks of a list as each closes and refuses the list at the first block that
// breaks its bounds, so that an endless or mis-ordered list is dropped while it arrives.
class BoundedBlockSink final : public util::json::ElementSink {
 public:
  BoundedBlockSink(uint64_t from, uint64_t limit) : from_(from), limit_(limit) {}

  void TopString(std::string_view, std::string_view) override {}
  void Start() override {
    blocks_.clear();
    taken_ = false;
  }
  bool Take() override {
    taken_ = true;
    return true;
  }
  void Element(const boost::json::value& element) override {
    if (error_) return;
    if (blocks_.size() >= limit_) {
      Fail(util::Format("keine Block-Liste: mehr als %d Bloecke", limit_));
      return;
    }
    util::Result<core::Block> b = core::BlockFromJson(element, "blocks");
    if (!b.ok()) {
      Fail("keine Block-Liste: " + b.error().message());
      return;
    }
    const uint64_t last = from_ + limit_ - 1;
    if (b->index < from_ || b->index > last) {
      Fail(util::Format("keine Block-Liste: Block #%d ausserhalb %d…%d", b->index, from_, last));
      return;
    }
    if (!blocks_.empty() && b->index <= blocks_.back().index) {
      Fail(util::Format("keine Block-Liste: Block #%d nach #%d", b->index, blocks_.back().index));
      return;
    }
    blocks_.push_back(std::move(b).value());
  }

  const std::optional<util::Error>& error() const { return error_; }
  bool taken() const { return taken_; }
  std::vector<core::Block> TakeBlocks() { return std::move(blocks_); }

 private:
  void Fail(std::string text) {
    error_ = util::Error(std::move(text));
    blocks_.clear();
  }

  const uint64_t from_;
  const uint64_t limit_;
  bool taken_ = false;
  std::vector<core::Block> blocks_;
  std::optional<util::Error> error_;
};

util::Result<boost::json::object> GetObject(httpclient::Client& client, const std::string& url,
                                            util::Nanos timeout, size_t cap) {
  ZV_ASSIGN_OR_RETURN(httpclient::Response r, client.Get(url, timeout, cap));
  util::json::ParseLimits limits;
  limits.max_bytes = cap;
  limits.max_depth = 32;
  return util::json::ParseObject(r.body, limits);
}

}  // namespace

std::optional<uint64_t> FetchNetworkHeight(httpclient::Client& client, const std::string& root,
                                           util::Nanos timeout) {
  util::Result<boost::json::object> o =
      GetObject(client, root + "/api/network/height", timeout, kMaxStatusAnswerBytes);
  if (!o.ok()) return std::nullopt;
  uint64_t height = 0;
  if (!util::json::GetUint64(*o, "height", &height).ok()) return std::nullopt;
  return height;
}

util::Result<SeedMiningStatus> FetchMiningStatus(httpclient::Client& client,
                                                 const std::string& root, util::Nanos timeout) {
  util::Result<httpclient::Response> r =
      client.Get(root + "/api/mining/status", timeout, kMaxStatusAnswerBytes);
  if (!r.ok()) return r.error();
  SeedMiningStatus out;
  // An undecodable body reads as an empty object: the status code is not looked at either.
  util::json::ParseLimits limits;
  limits.max_bytes = kMaxStatusAnswerBytes;
  limits.max_depth = 32;
  util::Result<boost::json::object> o = util::json::ParseObject(r->body, limits);
  if (!o.ok()) return out;
  if (const boost::json::value* v = o->if_contains("seed_healthy"); v && v->is_bool()) {
    out.seed_healthy = v->get_bool();
  }
  if (const boost::json::value* v = o->if_contains("highest_block"); v != nullptr) {
    if (v->is_uint64()) {
      out.highest_block = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      out.highest_block = static_cast<uint64_t>(v->get_int64());
    } else if (v->is_double() && v->get_double() >= 0 && v->get_double() < 1.8e19) {
      out.highest_block = static_cast<uint64_t>(v->get_double());
    }
  }
  return out;
}

util::Result<std::vector<core::Block>> FetchBlockList(httpclient::Client& client,
                                                      const std::string& root, uint64_t from,
                                                      uint64_t limit, util::Nanos timeout) {
  if (limit == 0) return std::vector<core::Block>{};
  httpclient::Request req;
  req.url =
      util::Format("%s/api/blockchain/blocks?from=%d&limit=%d&ascending=true", root, from, limit);
  req.timeout = timeout;
  req.max_body = kMaxBlockListAnswerBytes;
  // The seed answers a bare array; inside a wrapper object the parser hands its elements out
  // one by one instead of building the whole list.
  static constexpr std::string_view kOpen = "{\"blocks\":";
  util::json::ParseLimits limits;
  limits.max_bytes = kMaxBlockListAnswerBytes + kOpen.size() + 1;
  util::json::StreamParser parser(limits);
  BoundedBlockSink sink(from, limit);
  parser.TakeElements({"blocks"}, &sink);
  ZV_RETURN_IF_ERROR(parser.Write(kOpen));
  util::Result<httpclient::Response> r =
      client.Stream(req, {.data = [&](std::string_view piece) -> util::Result<> {
                      // Offsets in parse errors count the wrapper's bytes too.
                      if (util::Result<> w = parser.Write(piece); !w.ok()) {
                        return util::Error("keine Block-Liste: " + w.error().message());
                      }
                      if (sink.error()) return *sink.error();
                      return {};
                    }});
  if (!r.ok()) return r.error();
  if (r->status != 200) return util::Error(util::Format("HTTP %d", r->status));
  ZV_RETURN_IF_ERROR(parser.Write("}"));
  util::Result<boost::json::value> done = parser.Finish();
  if (!done.ok()) return util::Error("keine Block-Liste: " + done.error().message());
  if (sink.error()) return *sink.error();
  if (!sink.taken()) return util::Error("keine Block-Liste: kein JSON-Array");
  return sink.TakeBlocks();
}

util::Result<std::vector<std::string>> ParseSeedListPage(std::string_view body) {
  util::json::ParseLimits limits;
  limits.max_bytes = kMaxSeedListPageBytes;
  limits.max_depth = 32;
  ZV_ASSIGN_OR_RETURN(boost::json::object page, util::json::ParseObject(body, limits));
  std::vector<std::string> out;
  const boost::json::value* peers = page.if_contains("peers");
  if (peers == nullptr || peers->is_null()) return out;
  if (!peers->is_array()) return util::Error("json: \"peers\" ist keine Liste");
  for (const boost::json::value& p : peers->get_array()) {
    if (out.size() >= kMaxSeedListPeers) break;
    const boost::json::object* o = p.if_object();
    if (o == nullptr) return util::Error("json: Peer ist kein Objekt");
    std::string addr;
    ZV_RETURN_IF_ERROR(util::json::GetString(*o, "multiaddr", &addr));
    out.push_back(std::move(addr));
  }
  return out;
}

}  // namespace zovuduv::node
