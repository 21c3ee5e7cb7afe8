/*
 * Answers dashboard requests from files held in memory. The constructor does the costly work once:
 * it maps the paths, hashes the QR library, rewrites the index page and builds the policy from the
 * finished page. Serve then only reads these results. The order in the constructor matters,
 * because the policy must hold the hashes of exactly the script text that is sent.
 */
#include "api/dashboard.h"

#include "util/json.h"
#include "util/sha256.h"
#include "util/strings.h"

namespace zovuduv::api {
namespace {

// Takes the text from the last dot, in lower case. A slash after that dot means it belongs to a
// folder, so "/v1.2/readme" gets the default type. The returned views point to constants and stay
// valid for the stored files.
std::string_view ContentTypeOf(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  const size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
    const std::string ext = util::AsciiLower(path.substr(dot));
    for (const Type& t : kTypes) {
      if (t.ext == ext) return t.type;
    }
  }
  return "application/octet-stream";
}

// If-None-Match holds `etag` (weak comparison, lists and "*" as HTTP allows).
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  // Each pass drops a comma or compares one tag. For `W/"1", "2"` and the tag `"2"`, the prefix W/
  // is dropped, "1" does not match, the comma is skipped and "2" matches. Malformed text ends the
  // search as no match.
  while (!header.empty()) {
    header = util::TrimAscii(header);
    if (header.empty()) break;
    if (header.front() == ',') {
      header.remove_prefix(1);
      continue;
    }
    if (header.front() == '*') return true;
    if (header.starts_with("W/")) header.remove_prefix(2);
    if (header.empty() || header.front() != '"') return false;
    const size_t close = header.find('"', 1);
    if (close == std::string_view::npos) return false;
    // The compared text includes both quotes, because the stored tag has them too.
    if (header.substr(0, close + 1) == etag) return true;
    header.remove_prefix(close + 1);
  }
  return false;
}

// The hashes of the page's inline scripts (a `<script>` without attributes), for the policy.
std::string InlineScriptSources(std::string_view html) {
  std::string out;
  constexpr std::string_view kOpen = "<script>";
  constexpr std::string_view kClose = "</script>";
  size_t pos = 0;
  // Hashes the exact bytes between the tags, whitespace included, since a browser hashes the same
  // text. A script without a closing tag ends the search.
  while ((pos = html.find(kOpen, pos)) != std::string_view::npos) {
    const size_t body = pos + kOpen.size();
    const size_t end = html.find(kClose, body);
    if (end == std::string_view::npos) break;
    out += " '" + Sha256Integrity(html.substr(body, end - body)) + "'";
    pos = end + kClose.size();
  }
  return out;
}

// Ends with the two quotes of an empty value, so size() - 1 is the position between them where the
// hash goes.
constexpr std::string_view kQrIntegrityMeta = R"(name="qr-integrity" content="")";

}  // namespace

std::string Sha256Integrity(std::string_view data) {
  const util::Sha256Digest d = util::Sha256(data);
  return "sha256-" + util::json::Base64Encode(d);
}

std::string PrepareIndex(std::string_view html, std::string_view suffix) {
  std::string out;
  out.reserve(html.size() + 8 * suffix.size());
  size_t pos = 0;
  while (pos < html.size()) {
    const size_t href = html.find("href=\"style.css\"", pos);
    const size_t src = html.find("src=\"", pos);
    // npos is the largest value, so std::min picks whichever pattern was found, and gives npos
    // only when neither was.
    const size_t next = std::min(href, src);
    if (next == std::string_view::npos) break;
    if (next == href) {
      const size_t quote = href + std::string_view("href=\"style.css").size();
      out.append(html.substr(pos, quote - pos));
      out.append(suffix);
      // Continues at the closing quote, which has not been copied yet and goes out with the next
      // piece.
      pos = quote;
      continue;
    }
    const size_t value = src + 5;
    const size_t quote = html.find('"', value);
    if (quote == std::string_view::npos) break;
    const std::string_view url = html.substr(value, quote - value);
    out.append(html.substr(pos, quote - pos));
    // Addresses on other hosts stay unchanged. With the suffix "?v=12", src="app.js" becomes
    // src="app.js?v=12".
    if (url.ends_with(".js") && url.find("://") == std::string_view::npos &&
        !url.starts_with("//")) {
      out.append(suffix);
    }
    pos = quote;
  }
  // Copies what is left after the last reference, or the whole page when there was none.
  out.append(html.substr(std::min(pos, html.size())));
  return out;
}

Dashboard::Dashboard(std::span<const DashboardFile> files, std::string_view version)
    : etag_("\"" + std::string(version) + "\"") {
  for (const DashboardFile& f : files) {
    // Stores views and not copies of the data. If a path occurs twice, the first entry stays.
    files_.emplace("/" + std::string(f.path), File{f.data, ContentTypeOf(f.path)});
  }
  if (auto qr = files_.find("/" + std::string(kQrLibraryPath)); qr != files_.end()) {
    qr_integrity_ = Sha256Integrity(qr->second.data);
  }
  std::string inline_scripts;
  auto it = files_.find(std::string_view("/index.html"));
  if (it != files_.end() && !it->second.data.empty()) {
    std::string suffix = "?v=";
    // Version 1.2.3 gives the suffix "?v=123".
    for (char c : version) {
      if (c != '.') suffix.push_back(c);
    }
    index_ = PrepareIndex(it->second.data, suffix);
    if (const size_t meta = index_->find(kQrIntegrityMeta); meta != std::string::npos) {
      index_->insert(meta + kQrIntegrityMeta.size() - 1, qr_integrity_);
    }
    // Must run after both edits of the page: a later change inside an inline script would no
    // longer match its hash, and the browser would refuse to run it.
    inline_scripts = InlineScriptSources(*index_);
  }
  csp_ = "default-src 'self'; script-src 'self'" + inline_scripts +
         "; connect-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
         "frame-ancestors 'none'";
}

void Dashboard::Serve(const Request& req, Response& res) const {
  res.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  res.SetHeader("ETag", etag_);
  res.SetHeader("Content-Security-Policy", csp_);
  const std::string& path = req.path();
  // Answered before the tag is compared, so the prepared page is sent in full even when
  // If-None-Match names the current tag.
  if (index_ && (path == "/" || path == "/index.html")) {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    res.SetStatus(200);
    res.body() = *index_;
    return;
  }
  std::string lookup = path;
  // "/docs/" is looked up as "/docs/index.html". The path "/" gets this far only when there is no
  // prepared page.
  if (lookup.ends_with('/')) lookup += "index.html";
  auto it = files_.find(lookup);
  if (it == files_.end()) {
    PlainError(res, "404 page not found", 404);
    return;
  }
  // Checked after the lookup, so a missing file gives 404 whatever tag the client sends.
  if ((req.method() == "GET" || req.method() == "HEAD") &&
      NoneMatchHits(req.Header("If-None-Match"), etag_)) {
    res.SetStatus(304);
    res.body().clear();
    return;
  }
  res.SetHeader("Content-Type", std::string(it->second.content_type));
  res.SetStatus(200);
  res.body().assign(it->second.data);
}

}  // namespace zovuduv::api
