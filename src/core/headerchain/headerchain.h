// The header chain of a light client: block headers from the genesis block on, grown by
// contiguous, linked batches from peers, checked against Merkle proofs and kept in
// `headerchain.json` (a compact JSON array of headers, mode 0644, replaced atomically).
//
// Invariants: the header of block i stands at position i, each header's prev_hash equals its
// predecessor's hash, and the first one is the genesis block of the current network phase.
// Nothing else of a header is examined (its hash cannot be recomputed from the header alone).
//
// Thread-safety: all methods may be called from any thread; one read-write lock guards the
// list (AddHeaders writes, the rest read), and a second lock, taken before it, orders saves.
// Lookups return copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/block/block.h"
#include "core/merkle/merkle.h"
#include "util/error.h"
#include "util/result.h"
#include "util/sync.h"

namespace zovuduv::core {

inline constexpr std::string_view kHeaderChainFile = "headerchain.json";

struct AddHeadersResult {
  int added = 0;                     // headers appended, also when an error ended the batch
  std::optional<util::Error> error;  // the gap or broken link that ended the batch
};

class HeaderChain {
 public:
  HeaderChain() = default;
  HeaderChain(const HeaderChain&) = delete;
  HeaderChain& operator=(const HeaderChain&) = delete;

  // The last header's index plus one; 0 when empty.
  uint64_t Height() const ZV_EXCLUDES(mu_);
  std::optional<BlockHeader> LastHeader() const ZV_EXCLUDES(mu_);
  // The header at position `index`; none beyond the end.
  std::optional<BlockHeader> GetHeader(uint64_t index) const ZV_EXCLUDES(mu_);
  // The first header whose hash equals `hash`, searched from the front.
  std::optional<BlockHeader> GetHeaderByHash(std::string_view hash) const ZV_EXCLUDES(mu_);
  // The header at `index` and whether it counts any transactions; an empty header and false
  // beyond the end.
  std::pair<BlockHeader, bool> ContainsTx(uint64_t index) const ZV_EXCLUDES(mu_);
  // A copy of the whole list.
  std::vector<BlockHeader> Headers() const ZV_EXCLUDES(mu_);

  // Appends the batch in order: headers below the current count are skipped (known already,
  // not compared); one above it ends the batch with "header luecke: erwartet index=%d,
  // bekommen=%d"; one at the count is appended when it links to the last header (else
  // "header verkettung ungueltig bei index=%d: prev=%s, erwartet=%s", hashes cut to 16
  // characters) and, as the first header, when it is the current genesis block (else
  // "header 0 ist nicht der genesis-block: hash=%s, erwartet=%s"). Headers appended before an
  // error stay; the rest of the batch is not looked at.
  AddHeadersResult AddHeaders(std::span<const BlockHeader> headers) ZV_EXCLUDES(mu_);

  // Whether `proof` proves `tx_hash` against the Merkle root of the stored header `index`.
  // Error: "block #%d nicht in header-kette" when the index is not stored.
  util::Result<bool> VerifyTxInclusion(uint64_t index, std::string_view tx_hash,
                                       std::span<const MerkleProofNode> proof) const
      ZV_EXCLUDES(mu_);

  // Writes `dir`/headerchain.json (the folder must exist). Saves are serialised, and each
  // writes the list as it is when the save starts, so the file never goes back to an older
  // list. Errors: "headerchain serialisieren fehlgeschlagen: %w", or the file error.
  util::Result<> Save(const std::string& dir) const ZV_EXCLUDES(save_mu_, mu_);

  // Replaces the list; used by the loader.
  explicit HeaderChain(std::vector<BlockHeader> headers) : headers_(std::move(headers)) {}

 private:
  mutable util::Mutex save_mu_;  // orders concurrent saves
  mutable util::RWLock mu_ ZV_ACQUIRED_AFTER(save_mu_);
  std::vector<BlockHeader> headers_ ZV_GUARDED_BY(mu_);
};

// Reads `dir`/headerchain.json. A missing file gives an empty chain. Errors: "headerchain
// laden fehlgeschlagen: %w" (read), "headerchain deserialisieren fehlgeschlagen: %w" (not a
// JSON array of headers), "headerchain ungueltig: %w" (a stored list that breaks the
// invariants, e.g. one of an earlier network phase); callers start with an empty chain then.
util::Result<std::unique_ptr<HeaderChain>> LoadHeaderChain(const std::string& dir);

}  // namespace zovuduv::core
