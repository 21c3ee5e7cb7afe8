// The credit score page.
"use strict";

function loadCreditPage() {
  var box = $("creditContent");
  if (!box) return;
  fetchJSON("/api/credit/my")
    .then(function (d) {
      box.textContent = "";
      var list = (d && (d.wallets || d.scores)) || [];
      if (!list.length) box.appendChild(el("div", "card empty", "Keine Wallets mit Credit Score"));
      list.forEach(function (w) {
        var card = el("div", "card");
        card.appendChild(el("div", "card-title", w.name || w.address || ""));
        card.appendChild(el("div", "stat-value", w.score != null ? w.score : "–"));
        box.appendChild(card);
      });
    })
    .catch(function (e) {
      box.textContent = "";
      box.appendChild(el("div", "card empty" + (e.status === 501 ? " not-yet" : ""),
        e.status === 501 ? "Credit Score: diese Daten stellt der Node noch nicht bereit." : e.message));
    });
}
