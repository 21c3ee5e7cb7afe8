/*
 * Fetches chain data from a seed over HTTP and turns it into blocks, heights and hashes under
 * fixed bounds on bytes, counts and indices. Small answers are read whole and parsed as one
 * object. Block lists go piece by piece through BlockStream, whose parser hands each closed
 * element to BoundedBlockSink; epoch answers pass through GunzipPieces first. The sink cannot
 * return a failure, so it stores one and the stream reports it after the write. A BlockStream
 * serves one answer: Open, then the pieces, then Close. The index bounds say nothing of hashes or
 * links; CheckLinkedRun tests those separately.
 */
#include "node/sync/seed_answers.h"

#include <utility>

#include <boost/json/value.hpp>

#include "node/sync/gunzip_pieces.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::node {
namespace {

// A seed that is not ready, or refuses the request, answers another status.
constexpr std::string_view kSeedStatusError =
    "HTTP %d von Seed (erwartet 200) — Seed ggf. nicht bereit oder Auth-Fehler";

}  // namespace

namespace {

// Takes the blocks of a list as each closes and refuses the list at the first block that
// breaks its bounds, so that an endless or mis-ordered list is dropped while it arrives.
class BoundedBlockSink final : public util::json::ElementSink {
 public:
  // `above`: any index from `from` up counts, not only the `limit` indices from it.
  BoundedBlockSink(uint64_t from, uint64_t limit, bool above = false)
      : from_(from), limit_(limit), above_(above) {}

  void TopString(std::string_view, std::string_view) override {}
  // Drops the blocks gathered so far and the array mark, but keeps error_, so a refusal outlasts a
  // restart.
  void Start() override {
    blocks_.clear();
    taken_ = false;
  }
  // The mark lets Close tell an empty array, which is a valid answer, from a value that was no
  // array at all.
  bool Take() override {
    taken_ = true;
    return true;
  }
  // Decodes one element and appends it if it passes the count, range and order checks. The first
  // failure is final: further elements from the same piece return at once, so the stored error
  // names the first block that broke a bound.
  void Element(const boost::json::value& element) override {
    if (error_) return;
    // Tested before decoding, so a surplus element costs no block decode. With a limit of 5, the
    // sixth element is refused whatever it holds.
    if (blocks_.size() >= limit_) {
      Fail(
          util::Format("JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt "
                       "Block-Array): mehr als %d Bloecke",
                       limit_));
      return;
    }
    util::Result<core::Block> b = core::BlockFromJson(element, "blocks");
    if (!b.ok()) {
      Fail("JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): " +
           b.error().message());
      return;
    }
    // The highest index allowed, inclusive: from 10 with limit 5 gives 14. A limit of 0 would put
    // it below `from`; the list fetchers return early for that value.
    const uint64_t last = above_ ? UINT64_MAX : from_ + limit_ - 1;
    if (b->index < from_ || b->index > last) {
      Fail(
          util::Format("JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt "
                       "Block-Array): Block #%d ausserhalb %d…%d",
                       b->index, from_, last));
      return;
    }
    // Equal indices are refused as well as falling ones. Gaps pass: 10 followed by 12 is accepted
    // here, and only CheckLinkedRun insists on consecutive indices.
    if (!blocks_.empty() && b->index <= blocks_.back().index) {
      Fail(
          util::Format("JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt "
                       "Block-Array): Block #%d nach #%d",
                       b->index, blocks_.back().index));
      return;
    }
    blocks_.push_back(std::move(b).value());
  }

  const std::optional<util::Error>& error() const { return error_; }
  bool taken() const { return taken_; }
  // Moves the list out, so it is meant to be called once, after the last element.
  std::vector<core::Block> TakeBlocks() { return std::move(blocks_); }

 private:
  // Clearing the list with the error means that a refused answer never yields its good first part.
  void Fail(std::string text) {
    error_ = util::Error(std::move(text));
    blocks_.clear();
  }

  const uint64_t from_;
  const uint64_t limit_;
  const bool above_;
  bool taken_ = false;
  std::vector<core::Block> blocks_;
  std::optional<util::Error> error_;
};

// The same cap bounds the transfer and the parser. The status is not examined, so an error answer
// with an object body is parsed like any other.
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
  // A value of another type is skipped, not treated as an error, so the field keeps its default.
  // For seed_healthy that keeps "not stated" apart from "false".
  if (const boost::json::value* v = o->if_contains("seed_healthy"); v && v->is_bool()) {
    out.seed_healthy = v->get_bool();
  }
  if (const boost::json::value* v = o->if_contains("is_syncing"); v && v->is_bool()) {
    out.is_syncing = v->get_bool();
  }
  if (const boost::json::value* v = o->if_contains("highest_block"); v != nullptr) {
    // The JSON library stores a number as signed, unsigned or floating point depending on its size
    // and spelling: 700 arrives as signed, 7e2 as a double. All three are read; negative values
    // leave the field unset.
    if (v->is_uint64()) {
      out.highest_block = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      out.highest_block = static_cast<uint64_t>(v->get_int64());
    } else if (v->is_double() && v->get_double() >= 0 && v->get_double() < 1.8e19) {
      // The bound of 1.8e19 lies just below 2^64 (about 1.845e19), which keeps this conversion
      // defined. A fraction is cut off: 700.9 becomes 700.
      out.highest_block = static_cast<uint64_t>(v->get_double());
    }
  }
  return out;
}

namespace {

// The seed answers a bare array; inside a wrapper object the parser hands its elements out
// one by one instead of building the whole list.
constexpr std::string_view kOpen = "{\"blocks\":";

// Joins the parser and its sink for one answer. The parser is given the address of `sink`, so the
// object has to stay where it was built while pieces arrive.
struct BlockStream {
  BlockStream(uint64_t from, uint64_t limit, size_t max_bytes, bool above = false)
      : parser(Limits(max_bytes)), sink(from, limit, above) {
    parser.TakeElements({"blocks"}, &sink);
  }
  static util::json::ParseLimits Limits(size_t max_bytes) {
    util::json::ParseLimits limits;
    // The wrapper must not eat into the caller's allowance: its opening is 10 bytes and the
    // closing brace 1, so a cap of 4194304 becomes 4194315.
    limits.max_bytes = max_bytes + kOpen.size() + 1;
    return limits;
  }
  util::Result<> Open() { return parser.Write(kOpen); }
  util::Result<> Piece(std::string_view piece) {
    // Offsets in parse errors count the wrapper's bytes too.
    if (util::Result<> w = parser.Write(piece); !w.ok()) {
      return util::Error(
          "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): " +
          w.error().message());
    }
    // Checked after each piece, so a broken bound ends the download without waiting for the end of
    // the list. If the same piece also breaks the JSON syntax, the syntax error is reported
    // instead.
    if (sink.error()) return *sink.error();
    return {};
  }
  // Completes the wrapper object and hands the list out. A body cut off in the middle of the array
  // fails here, because the added brace does not close it.
  util::Result<std::vector<core::Block>> Close() {
    ZV_RETURN_IF_ERROR(parser.Write("}"));
    util::Result<boost::json::value> done = parser.Finish();
    if (!done.ok())
      return util::Error(
          "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): " +
          done.error().message());
    if (sink.error()) return *sink.error();
    // A body such as {"error":"x"} is valid JSON inside the wrapper and gets this far; only the
    // missing array mark reveals it.
    if (!sink.taken())
      return util::Error(
          "JSON-Decode fehlgeschlagen (Seed liefert ggf. Error-Objekt statt Block-Array): kein "
          "JSON-Array");
    return sink.TakeBlocks();
  }
  util::json::StreamParser parser;
  BoundedBlockSink sink;
};

}  // namespace

util::Result<std::vector<core::Block>> FetchBlockList(httpclient::Client& client,
                                                      const std::string& root, uint64_t from,
                                                      uint64_t limit, util::Nanos timeout,
                                                      size_t max_bytes, std::stop_token cancel) {
  // Nothing is asked for, so no request is sent. This also keeps a limit of 0 away from the sink's
  // range arithmetic.
  if (limit == 0) return std::vector<core::Block>{};
  httpclient::Request req;
  req.cancel = std::move(cancel);
  req.url =
      util::Format("%s/api/blockchain/blocks?from=%d&limit=%d&ascending=true", root, from, limit);
  req.timeout = timeout;
  req.max_body = max_bytes;
  BlockStream stream(from, limit, max_bytes);
  ZV_RETURN_IF_ERROR(stream.Open());
  util::Result<httpclient::Response> r = client.Stream(
      req, {.data = [&](std::string_view piece) -> util::Result<> { return stream.Piece(piece); }});
  if (!r.ok()) return r.error();
  // Tested before Close, so an error object sent with status 503 is reported by its status and not
  // as a missing array.
  if (r->status != 200) return util::Error(util::Format(kSeedStatusError, r->status));
  return stream.Close();
}

util::Result<std::vector<core::Block>> FetchOldestBlocks(httpclient::Client& client,
                                                         const std::string& root, uint64_t limit,
                                                         util::Nanos timeout, size_t max_bytes,
                                                         std::stop_token cancel) {
  if (limit == 0) return std::vector<core::Block>{};
  httpclient::Request req;
  req.cancel = std::move(cancel);
  req.url = util::Format("%s/api/blockchain/blocks?from=0&limit=%d&ascending=true", root, limit);
  req.timeout = timeout;
  req.max_body = max_bytes;
  // With `above` set, `limit` bounds only the number of blocks. A seed whose history starts at
  // 5000 may answer a limit of 5 with 5000 to 5004.
  BlockStream stream(0, limit, max_bytes, /*above=*/true);
  ZV_RETURN_IF_ERROR(stream.Open());
  util::Result<httpclient::Response> r = client.Stream(
      req, {.data = [&](std::string_view piece) -> util::Result<> { return stream.Piece(piece); }});
  if (!r.ok()) return r.error();
  if (r->status != 200) return util::Error(util::Format(kSeedStatusError, r->status));
  return stream.Close();
}

util::Result<EpochAnswer> FetchEpochBlocks(httpclient::Client& client, const std::string& root,
                                           uint64_t epoch, util::Nanos timeout,
                                           size_t max_compressed, size_t max_inflated) {
  httpclient::Request req;
  req.url = util::Format("%s/api/blockchain/epoch?epoch=%d", root, epoch);
  req.timeout = timeout;
  req.max_body = max_compressed;
  // Epoch 3 accepts the indices 3000 to 3999. The inflated cap applies to both the parser and the
  // inflater, while max_body counts compressed bytes.
  BlockStream stream(epoch * kDownloadEpochSize, kDownloadEpochSize, max_inflated);
  ZV_RETURN_IF_ERROR(stream.Open());
  GunzipPieces gunzip(max_inflated);
  // Set by the head callback so that the data callback can skip error bodies, which need not be
  // gzip. Zero means that no head was seen, and the data is then inflated.
  int status = 0;
  util::Result<httpclient::Response> r = client.Stream(
      req, {.head = [&](const httpclient::ResponseHead& h) -> util::Result<> {
              status = h.status;
              return {};
            },
            .data = [&](std::string_view piece) -> util::Result<> {
              // Error bodies are small objects of no interest here.
              if (status != 0 && status != 200) return {};
              // Inflated output goes straight into the parser, so the whole inflated text is never
              // gathered here.
              return gunzip.Write(piece, [&](std::string_view out) { return stream.Piece(out); });
            }});
  if (!r.ok()) return r.error();
  EpochAnswer answer;
  answer.status = r->status;
  // Returns before Finish and Close because the body was skipped, leaving neither the inflater nor
  // the parser a complete input.
  if (r->status != 200) return answer;
  // The inflater is finished first, so a damaged gzip body is reported as such and not as
  // incomplete JSON.
  ZV_RETURN_IF_ERROR(gunzip.Finish());
  ZV_ASSIGN_OR_RETURN(answer.blocks, stream.Close());
  return answer;
}

std::optional<std::string> FetchBlockHash(httpclient::Client& client, const std::string& root,
                                          uint64_t height, util::Nanos timeout) {
  util::Result<httpclient::Response> r =
      client.Get(util::Format("%s/api/blockchain/block?height=%d", root, height), timeout,
                 kMaxStatusAnswerBytes * 16);
  if (!r.ok() || r->status != 200) return std::nullopt;
  util::json::ParseLimits limits;
  limits.max_bytes = kMaxStatusAnswerBytes * 16;
  limits.max_depth = 32;
  util::Result<boost::json::object> o = util::json::ParseObject(r->body, limits);
  if (!o.ok()) return std::nullopt;
  const boost::json::value* v = o->if_contains("hash");
  // An empty hash counts as no answer, so a returned value always has text to compare.
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

// An empty run passes. The first block's index and prev_hash are compared with nothing, so a
// caller that appends the run must check that join itself.
util::Result<> CheckLinkedRun(const std::vector<core::Block>& run) {
  for (size_t i = 0; i < run.size(); ++i) {
    const core::Block& b = run[i];
    if (i > 0 && b.index != run[i - 1].index + 1) {
      return util::Error(util::Format("Block #%d folgt nicht auf #%d", b.index, run[i - 1].index));
    }
    // This compares stated hashes only. It carries weight together with the content check below,
    // which ties each stated hash to what its block holds.
    if (i > 0 && b.prev_hash != run[i - 1].hash) {
      return util::Error(util::Format("Block #%d: PrevHash passt nicht", b.index));
    }
    ZV_RETURN_IF_ERROR(core::CheckBlockContent(b));
  }
  return {};
}

util::Result<std::vector<std::string>> ParseSeedListPage(std::string_view body) {
  util::json::ParseLimits limits;
  limits.max_bytes = kMaxSeedListPageBytes;
  limits.max_depth = 32;
  ZV_ASSIGN_OR_RETURN(boost::json::object page, util::json::ParseObject(body, limits));
  std::vector<std::string> out;
  const boost::json::value* peers = page.if_contains("peers");
  // A page without peers, or with null, is an empty list and not an error.
  if (peers == nullptr || peers->is_null()) return out;
  if (!peers->is_array()) return util::Error("json: \"peers\" ist keine Liste");
  for (const boost::json::value& p : peers->get_array()) {
    // Stops before looking at the next entry, so a malformed peer beyond the limit does not spoil
    // the page. One within the limit fails the whole page, including addresses already read.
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
