// The login and set-up page: one self-contained card, generated here so that it works before
// any dashboard file is reachable. Every inserted text is HTML-escaped.
#include <string>
#include <string_view>

#include "api/session.h"

namespace zovuduv::api {
namespace {

// Goes through the text once and appends to `out`, so the ampersand of an entity it has written is
// not escaped again: "a<b" becomes "a&lt;b". Both kinds of quote are replaced too, which makes the
// result fit for quoted attribute values as well as for element text.
void AppendEscaped(std::string* out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        *out += "&amp;";
        break;
      case '<':
        *out += "&lt;";
        break;
      case '>':
        *out += "&gt;";
        break;
      case '"':
        *out += "&#34;";
        break;
      case '\'':
        *out += "&#39;";
        break;
      default:
        // Bytes of multi-byte UTF-8 characters land here and are copied as they are, which matches
        // the charset the page declares.
        out->push_back(c);
    }
  }
}

// The class names are shared with the markup below and with the script. `hidden` matters most: the
// script shows and hides the reset section, the DID box and its error line by adding or removing
// it.
constexpr std::string_view kStyle = R"(<style>
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1117;color:#e6e6e6;font-family:system-ui,-apple-system,Segoe UI,Roboto,sans-serif}
.card{width:100%;max-width:380px;background:#1a1d27;border:1px solid #2a2e3b;border-radius:12px;padding:28px}
h1{margin:0;font-size:24px}
.ver{font-family:monospace;font-size:12px;color:#8a8fa3;margin:2px 0 12px}
.name{font-size:13px;font-weight:bold;color:#c9cbe0;margin-bottom:6px}
.sub{font-size:15px;color:#b0b4c8;margin-bottom:16px}
.err{background:#4a1d22;border:1px solid #a33;color:#ffb4b4;border-radius:8px;padding:10px;margin-bottom:14px;font-size:13px}
input{width:100%;padding:10px;margin:6px 0;border-radius:8px;border:1px solid #333849;background:#11131b;color:#e6e6e6}
button{width:100%;padding:10px;margin-top:10px;border:0;border-radius:8px;background:#3b6cf6;color:#fff;font-weight:bold;cursor:pointer}
hr{border:0;border-top:1px solid #2a2e3b;margin:12px 0}
.warn{background:#3a3116;border:1px solid #806a22;color:#f0d68a;border-radius:8px;padding:10px;margin-top:14px;font-size:12px}
.wallet{background:#17213a;border:1px solid #2c3f6e;border-radius:8px;padding:10px;margin-top:8px}
.hint{font-size:11px;color:#8a8fa3}
a{color:#8fb0ff;font-size:13px;cursor:pointer}
.or{text-align:center;color:#8a8fa3;margin:14px 0 4px;font-size:13px}
.hidden{display:none}
</style>)";

// Finds elements by id and skips those the page left out. DID login lower-cases the name and
// strips "zide." in front or ".zide" behind, so "zide.alice" and "alice.zide" both become "alice".
// Answers that say the DID is not found or not active, and network errors, are retried; other
// errors show at once. There are up to 8 attempts, with waits growing by 1.35 from 600 ms to at
// most 2800: 600, 810, 1093, 1475, 1991, 2687, 2800, about 11.5 seconds in all.
constexpr std::string_view kScript = R"(<script>
(function(){
function post(url,body){return fetch(url,{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify(body)}).then(function(r){return r.json();});}
var main=document.getElementById('mainForm');
var setup=main&&main.getAttribute('action')==='/api/auth/session-setup'?main:null;
if(setup){setup.addEventListener('submit',function(e){e.preventDefault();
var p=setup.elements['password'].value,c=setup.elements['password_confirm'].value;
if(p!==c){alert('Passwoerter stimmen nicht ueberein');return;}
post('/api/auth/session-setup',{password:p,dashboard_name:setup.elements['dashboard_name'].value}).then(function(d){if(d&&d.success){location.href='/?splash=1';}else{alert((d&&d.error)||'Fehler');}}).catch(function(){alert('Fehler');});});}
var reset=document.getElementById('resetForm');
if(reset){reset.addEventListener('submit',function(e){e.preventDefault();
post('/api/auth/session-reset',{wallet_password:reset.elements['wallet_password'].value,new_session_password:reset.elements['new_session_password'].value}).then(function(d){if(d&&d.success){location.href='/';}else{alert((d&&d.error)||'Fehler');}}).catch(function(){alert('Fehler');});});}
var link=document.getElementById('resetLink');
if(link){link.addEventListener('click',function(){link.style.display='none';document.getElementById('resetSection').classList.remove('hidden');});}
var didToggle=document.getElementById('didToggle');
if(didToggle){didToggle.addEventListener('click',function(){document.getElementById('didBox').classList.toggle('hidden');});}
var didBtn=document.getElementById('didLogin');
if(didBtn){didBtn.addEventListener('click',function(){
var err=document.getElementById('didError');
var name=document.getElementById('didName').value.trim().toLowerCase();
if(name.indexOf('zide.')===0){name=name.substring(5);}
if(name.length>5&&name.slice(-5)==='.zide'){name=name.slice(0,-5);}
var pw=document.getElementById('didPassword').value;
err.classList.add('hidden');
if(!name||!pw){err.textContent='Name und Passwort eingeben';err.classList.remove('hidden');return;}
var label=didBtn.textContent;didBtn.disabled=true;didBtn.textContent='Pruefe DID\u2026';
var attempts=8,wait=600;
function done(){didBtn.disabled=false;didBtn.textContent=label;}
function fail(msg){err.textContent=msg;err.classList.remove('hidden');done();}
function again(n,msg){if(n<attempts){didBtn.textContent='Warte auf Chain ('+n+'/'+attempts+')\u2026';var w=wait;wait=Math.min(Math.floor(wait*1.35),2800);setTimeout(function(){attempt(n+1);},w);}else{fail(msg);}}
function attempt(n){
fetch('/api/did/login-session',{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({name:name,password:pw})}).then(function(r){return r.json().catch(function(){return {};}).then(function(d){return {ok:r.ok,status:r.status,d:d};});}).then(function(x){
if(x.ok&&x.d&&x.d.success){location.href='/?splash=1';return;}
var msg=(x.d&&x.d.error)||('HTTP '+x.status);var l=msg.toLowerCase();
if(l.indexOf('keine aktive did')>=0||l.indexOf('nicht gefunden')>=0||l.indexOf('404')>=0){again(n,msg);}else{fail(msg);}
}).catch(function(){again(n,'Netzwerkfehler');});}
attempt(1);});}
})();
</script>)";

}  // namespace

// Appends the page from top to bottom, with the parts chosen by `in`. Set-up mode leaves out the
// dashboard name, the wallet box and the DID login. The reset section depends on master_configured
// alone and can therefore appear in both modes. Ids, field names and form actions must agree with
// what the script looks up.
std::string LoginPageHTML(const LoginPageInput& in) {
  const bool setup = in.mode == LoginMode::kSetup;
  // Both titles are fixed literals, so they are inserted below without escaping.
  const std::string_view title = setup ? "Session-Passwort einrichten" : "Dashboard-Zugang";
  std::string h;
  // Only a size hint that saves regrowth; a longer page still fits, as the string grows.
  h.reserve(12 * 1024);
  h += "<!DOCTYPE html>\n<html lang=\"de\">\n<head>\n<meta charset=\"utf-8\">\n";
  h += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  h += "<title>Zovuduv - ";
  h += title;
  h += "</title>\n";
  h += kStyle;
  h += "\n</head>\n<body>\n<div class=\"card\">\n<h1>Zovuduv</h1>\n<div class=\"ver\">v";
  AppendEscaped(&h, in.version);
  h += "</div>\n";
  // The name appears only on the login form, once a session password is configured and a name is
  // set.
  if (!setup && in.session_configured && !in.dashboard_name.empty()) {
    h += "<div class=\"name\">";
    AppendEscaped(&h, in.dashboard_name);
    h += "</div>\n";
  }
  h += "<div class=\"sub\">";
  h += title;
  h += "</div>\n";
  // An empty error means no box at all, not an empty one.
  if (!in.error.empty()) {
    h += "<div class=\"err\">";
    AppendEscaped(&h, in.error);
    h += "</div>\n";
  }
  if (setup) {
    // The script recognises set-up by this exact action, takes over the submit and sends JSON
    // instead. If the two texts differ, the browser posts the form itself and the password
    // comparison is skipped.
    h += "<form id=\"mainForm\" method=\"POST\" action=\"/api/auth/session-setup\">\n";
  } else {
    h += "<form id=\"mainForm\" method=\"POST\" action=\"/login\">\n";
  }
  if (setup) {
    // The repeated password is compared in the browser and not sent on; the script posts only the
    // password and the dashboard name.
    h += "<input type=\"text\" name=\"dashboard_name\" required autofocus "
         "placeholder=\"Peer- oder Dashboard-Name (z.B. Buero-Node)\">\n<hr>\n"
         "<input type=\"password\" name=\"password\" required "
         "placeholder=\"Session-Passwort waehlen (mind. 4 Zeichen)\">\n"
         "<input type=\"password\" name=\"password_confirm\" required "
         "placeholder=\"Passwort wiederholen\">\n"
         "<button type=\"submit\">Passwort setzen</button>\n</form>\n"
         "<div class=\"warn\">&#9888; Dieses Passwort schuetzt den Dashboard-Zugang. Bei Verlust "
         "kann es mit dem Wallet-Passwort zurueckgesetzt werden.</div>\n";
  } else {
    h += "<input type=\"password\" name=\"password\" required autofocus "
         "placeholder=\"Session-Passwort eingeben\">\n";
    // The wallet field is offered only when a master password exists and the wallets are still
    // locked. It is not marked required, so the form can be sent with it empty, which the hint
    // describes as using the session password.
    if (in.master_configured && !in.wallets_unlocked) {
      h += "<div class=\"wallet\" id=\"walletBox\">&#9888; Wallet gesperrt — "
           "Mining/Attestierungen inaktiv\n"
           "<input type=\"password\" name=\"wallet_password\" "
           "placeholder=\"Wallet-Passwort (fuer Mining)\">\n"
           "<div class=\"hint\">Leer lassen wenn identisch mit Session-Passwort</div></div>\n";
    }
    // Closes the form after the optional wallet field, so both passwords travel in the same post
    // to /login.
    h += "<button type=\"submit\">Anmelden</button>\n</form>\n";
  }
  // Resetting needs the wallet password, so the section exists only when one is configured. It has
  // a form of its own, placed after the main one is closed because HTML forms cannot be nested,
  // and stays hidden until the link is clicked.
  if (in.master_configured) {
    h += "<p><a id=\"resetLink\">Session-Passwort vergessen?</a></p>\n"
         "<div id=\"resetSection\" class=\"hidden\">\n"
         "<div class=\"hint\">Zuruecksetzen mit Wallet-Passwort:</div>\n"
         "<form id=\"resetForm\" method=\"POST\" action=\"/api/auth/session-reset\">\n"
         "<input type=\"password\" name=\"wallet_password\" required "
         "placeholder=\"Wallet-Passwort\">\n"
         "<input type=\"password\" name=\"new_session_password\" required "
         "placeholder=\"Neues Session-Passwort\">\n"
         "<button type=\"submit\">Zuruecksetzen</button>\n</form>\n</div>\n";
  }
  // These inputs stand outside any form and the buttons are of type button, so a click submits
  // nothing by itself; the script reads the fields by id and sends the request.
  if (!setup && in.session_configured) {
    h += "<div class=\"or\">oder</div>\n"
         "<button type=\"button\" id=\"didToggle\">Mit zide.name (DID) anmelden</button>\n"
         "<div id=\"didBox\" class=\"hidden\">\n"
         "<div class=\"hint\">Name (ohne zide.) und Wallet-Masterpasswort — laeuft nur, wenn die "
         "passende Wallet auf diesem Rechner aktiv ist.</div>\n"
         "<input type=\"text\" id=\"didName\" placeholder=\"z.B. alice\">\n"
         "<input type=\"password\" id=\"didPassword\" placeholder=\"Wallet-Masterpasswort\">\n"
         "<button type=\"button\" id=\"didLogin\">Mit DID anmelden</button>\n"
         "<div id=\"didError\" class=\"err hidden\"></div>\n</div>\n";
  }
  h += "</div>\n";
  // Must come after the card, because the script looks up its elements as soon as it is parsed.
  h += kScript;
  h += "\n</body>\n</html>\n";
  return h;
}

}  // namespace zovuduv::api
