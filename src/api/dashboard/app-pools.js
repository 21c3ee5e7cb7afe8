// The consensus pools of the live feed: leader and attester chips.
"use strict";

function poolChip(entry, marked) {
  var name = typeof entry === "string" ? entry : entry.name || entry.address || "";
  var chip = el("span", "chip" + (marked ? " chip-marked" : ""), name);
  if (entry && entry.address) chip.title = entry.address;
  return chip;
}

function renderPools(pools) {
  var leaders = $("poolLeaders");
  var attesters = $("poolAttesters");
  if (!leaders || !attesters || !pools) return;
  leaders.textContent = "";
  attesters.textContent = "";
  var proposer = pools.current_proposer || pools.proposer || "";
  var attested = pools.last_attesters || pools.attested || [];
  var lp = pools.leader_pool || pools.leaders || [];
  var ap = pools.attester_pool || pools.attesters || [];
  leaders.appendChild(el("span", "chip-label", "Leader (" + lp.length + ")"));
  lp.forEach(function (e) {
    var key = typeof e === "string" ? e : e.address || e.name;
    leaders.appendChild(poolChip(e, key === proposer || (e && e.name === proposer)));
  });
  attesters.appendChild(el("span", "chip-label", "Attester (" + ap.length + ")"));
  ap.forEach(function (e) {
    var key = typeof e === "string" ? e : e.address || e.name;
    attesters.appendChild(poolChip(e, attested.indexOf(key) >= 0));
  });
  if (pools.last_quorum != null) attesters.appendChild(el("span", "chip-label", "Quorum " + pools.last_quorum));
}
