// The consensus pools of the live feed: leader and attester chips.
"use strict";

function poolChip(entry, marked) {
  var name = typeof entry === "string" ? entry : entry.name || entry.address || "";
  var chip = el("span", "chip" + (marked ? " chip-marked" : ""), name);
  chip.setAttribute("data-name", name);
  if (entry && entry.address) chip.title = entry.address;
  return chip;
}

function entryName(e) {
  return typeof e === "string" ? e : (e && (e.name || e.address)) || "";
}

// The proposer of the running slot, else the last block's miner, is marked in the leader pool;
// the validators that attested the last block (as far as the node knows them yet) are marked in
// the attester pool.
function renderPools(pools) {
  var leaders = $("poolLeaders");
  var attesters = $("poolAttesters");
  if (!leaders || !attesters || !pools) return;
  leaders.textContent = "";
  attesters.textContent = "";
  var proposer = pools.v2_proposer || pools.current_proposer || pools.last_block_miner || "";
  var attested = (pools.last_attestations || pools.last_attesters || []).map(entryName);
  var lp = pools.leader_pool || [];
  var ap = pools.attester_pool || [];
  leaders.appendChild(el("span", "chip-label", "Leader (" + lp.length + ")"));
  lp.forEach(function (e) {
    leaders.appendChild(poolChip(e, entryName(e) === proposer));
  });
  attesters.appendChild(el("span", "chip-label", "Attester (" + ap.length + ")"));
  ap.forEach(function (e) {
    attesters.appendChild(poolChip(e, attested.indexOf(entryName(e)) >= 0));
  });
  var q = $("poolQuorum");
  if (q) {
    q.textContent = pools.last_quorum_required != null
      ? "Letzter Block #" + (pools.last_block_height != null ? pools.last_block_height : "–") + ": Quorum " +
        (pools.last_quorum_received || 0) + " / " + pools.last_quorum_required +
        (pools.last_attested_height != null ? " · markiert: Attester von Block #" + pools.last_attested_height : "")
      : "";
  }
}
