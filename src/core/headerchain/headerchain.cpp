/*
 * Keeps a list of block headers in which position and index agree, and moves it to and from disk
 * as JSON. AddHeaders and LoadHeaderChain share one link check, so a list read from a file meets
 * the same conditions as one grown from batches. This is what lets the lookups use a block index
 * as a vector position after a single bounds check.
 */
#include "core/headerchain/headerchain.h"

#include <sys/stat.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cerrno>

#include "core/block/genesis.h"
#include "util/file.h"
#include "util/format.h"
#include "util/json.h"

namespace zovuduv::core {
namespace {

// A shorter hash comes back whole, since substr clamps the length. The result is a view into the
// argument and must not outlive it.
std::string_view Short(std::string_view hash) { return hash.substr(0, 16); }

// Why `h`, standing at position `count` after `last` (none for the first), cannot be
// appended; none when it links.
std::optional<util::Error> LinkError(const BlockHeader* last, const BlockHeader& h,
                                     uint64_t count) {
  // Compared before the hashes, so a gap is reported as a gap even when prev_hash is wrong too.
  if (h.index != count) {
    return util::Errorf("header luecke: erwartet index=%d, bekommen=%d", count, h.index);
  }
  if (last == nullptr) {
    // A chain of another network or phase must not start here: every proof checked against
    // it would be worthless.
    const std::string genesis = GenesisBlockHash();
    // For the first header only the hash counts; its prev_hash is not looked at.
    if (h.hash != genesis) {
      return util::Errorf("header 0 ist nicht der genesis-block: hash=%s, erwartet=%s",
                          Short(h.hash), Short(genesis));
    }
  } else if (h.prev_hash != last->hash) {
    return util::Errorf("header verkettung ungueltig bei index=%d: prev=%s, erwartet=%s", h.index,
                        Short(h.prev_hash), Short(last->hash));
  }
  return std::nullopt;
}

// An empty `dir` gives the bare file name, a path relative to the working directory.
std::string PathIn(const std::string& dir) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(kHeaderChainFile);
  return path;
}

}  // namespace

uint64_t HeaderChain::Height() const {
  util::ReaderLock lock(&mu_);
  return headers_.empty() ? 0 : headers_.back().index + 1;
}

std::optional<BlockHeader> HeaderChain::LastHeader() const {
  util::ReaderLock lock(&mu_);
  if (headers_.empty()) return std::nullopt;
  return headers_.back();
}

std::optional<BlockHeader> HeaderChain::GetHeader(uint64_t index) const {
  util::ReaderLock lock(&mu_);
  if (index >= headers_.size()) return std::nullopt;
  return headers_[index];
}

std::optional<BlockHeader> HeaderChain::GetHeaderByHash(std::string_view hash) const {
  util::ReaderLock lock(&mu_);
  // There is no index by hash, so the cost grows with the chain, and a waiting AddHeaders is held
  // up for the whole scan.
  for (const BlockHeader& h : headers_) {
    if (h.hash == hash) return h;
  }
  return std::nullopt;
}

std::pair<BlockHeader, bool> HeaderChain::ContainsTx(uint64_t index) const {
  util::ReaderLock lock(&mu_);
  if (index >= headers_.size()) return {BlockHeader{}, false};
  return {headers_[index], headers_[index].tx_count != 0};
}

std::vector<BlockHeader> HeaderChain::Headers() const {
  util::ReaderLock lock(&mu_);
  return headers_;
}

AddHeadersResult HeaderChain::AddHeaders(std::span<const BlockHeader> headers) {
  // Held over the whole batch, so no reader sees it half appended.
  util::WriterLock lock(&mu_);
  AddHeadersResult result;
  for (const BlockHeader& h : headers) {
    const uint64_t count = headers_.size();
    // With 5 headers stored, a batch of 0 to 9 skips five and appends 5 to 9. The count is read
    // anew on each pass, so a header repeated within the batch is skipped as well.
    if (h.index < count) continue;  // known already
    // Points into the vector and is good only until the push_back below, which may reallocate.
    const BlockHeader* last = headers_.empty() ? nullptr : &headers_.back();
    if (auto err = LinkError(last, h, count)) {
      result.error = std::move(err);
      break;
    }
    headers_.push_back(h);
    ++result.added;
  }
  return result;
}

util::Result<bool> HeaderChain::VerifyTxInclusion(uint64_t index, std::string_view tx_hash,
                                                  std::span<const MerkleProofNode> proof) const {
  util::ReaderLock lock(&mu_);
  if (index >= headers_.size()) return util::Errorf("block #%d nicht in header-kette", index);
  return VerifyMerkleProof(tx_hash, headers_[index].merkle_root, proof);
}

util::Result<> HeaderChain::Save(const std::string& dir) const {
  // Held from the copy to the end of the write. If saves took turns only at the write, one that
  // copied 5 headers could land after one that copied 7.
  util::MutexLock save_lock(&save_mu_);
  std::string out;
  util::json::Writer w(&out);
  {
    // The list is copied into text under the read lock; the slow file write runs without it
    // so that batches keep arriving meanwhile.
    util::ReaderLock lock(&mu_);
    out.reserve(headers_.size() * 640 + 2);
    w.BeginArray();
    for (const BlockHeader& h : headers_) WriteHeaderJson(h, &w);
    w.EndArray();
  }
  if (auto st = w.status(); !st.ok()) {
    return util::Errorf("headerchain serialisieren fehlgeschlagen: %w", st.error());
  }
  return util::WriteFileAtomic(PathIn(dir), out, util::kPublicFileMode);
}

util::Result<std::unique_ptr<HeaderChain>> LoadHeaderChain(const std::string& dir) {
  const std::string path = PathIn(dir);
  struct stat st;
  // Only ENOENT means a fresh start. Any other stat failure goes on to ReadFile, which then
  // decides.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return std::make_unique<HeaderChain>();
  }
  auto text = util::ReadFile(path);
  if (!text.ok()) return util::Errorf("headerchain laden fehlgeschlagen: %w", text.error());

  auto parsed = util::json::Parse(*text);
  if (!parsed.ok()) {
    return util::Errorf("headerchain deserialisieren fehlgeschlagen: %w", parsed.error());
  }
  std::vector<BlockHeader> headers;
  if (!parsed->is_null()) {
    const boost::json::array* a = parsed->if_array();
    if (a == nullptr) {
      return util::Errorf("headerchain deserialisieren fehlgeschlagen: %w",
                          util::Error("json: cannot unmarshal non-array into []BlockHeader"));
    }
    headers.reserve(a->size());
    for (const boost::json::value& e : *a) {
      auto h = HeaderFromJson(e, "headers");
      if (!h.ok()) return util::Errorf("headerchain deserialisieren fehlgeschlagen: %w", h.error());
      headers.push_back(std::move(*h));
    }
  }
  // The file is ours, but a damaged or foreign one (say from an earlier network phase) would
  // make every later batch fail to link and every proof meaningless.
  for (size_t i = 0; i < headers.size(); ++i) {
    // Unlike AddHeaders, a lower index is an error here: a file with the indexes 0, 1, 1 fails at
    // position 2 instead of skipping the repeat.
    if (auto err = LinkError(i == 0 ? nullptr : &headers[i - 1], headers[i], i)) {
      return util::Errorf("headerchain ungueltig: %w", *err);
    }
  }
  // The constructor checks nothing, so the loop above has to run first.
  return std::make_unique<HeaderChain>(std::move(headers));
}

}  // namespace zovuduv::core
