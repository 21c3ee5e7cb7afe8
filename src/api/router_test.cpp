/*
 * Checks the way from a raw request target to a route, and the dashboard's page and security
 * policy. The router tests fill a Router from RouteTable() with routes that have no handler, so
 * they cover lookup and method rules but call nothing. The dashboard tests use either small
 * made-up files or the embedded ones, and fetch pages through ServeGet without a server.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include <string>

#include "api/dashboard.h"
#include "api/paths.h"
#include "api/routes.h"

namespace zovuduv::api {
namespace {

// A ".." removes the segment before it and stops at the root: in
// "/api/blockchain/../../../wallet/list" the first two use up both segments and the third has
// nothing left to remove. A final "/" is kept, because it decides between exact and subtree
// routes. "..." is an ordinary name.
TEST(PathsTest, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api/version", "/api/version"},
      {"/api/nodes/", "/api/nodes/"},
      {"//api//version", "/api/version"},
      {"/api/./version", "/api/version"},
      {"/api/blockchain/../wallet/list", "/api/wallet/list"},
      {"/api/blockchain/../../../wallet/list", "/wallet/list"},
      {"/..", "/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"api", "/api"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

// Decoding leaves "%2e%2e" as a plain ".." in the path, so cleaning has to come after parsing or
// the dots would slip past it. The query stays as sent ("%2F" is kept), and "+" in a path is no
// space. An absolute target loses its scheme and host, and an empty path becomes "/".
TEST(PathsTest, ParseTargetDecodesThePathOnly) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"/api/version", true, "/api/version", ""},
      {"/api/x?a=1&b=%2F", true, "/api/x", "a=1&b=%2F"},
      {"/api/blockchain/%2e%2e/wallet/list", true, "/api/blockchain/../wallet/list", ""},
      {"/api/blockchain/%2E%2E/wallet/list", true, "/api/blockchain/../wallet/list", ""},
      {"/a%2fb", true, "/a/b", ""},
      {"/a+b", true, "/a+b", ""},
      {"http://host:8080/api/version?x", true, "/api/version", "x"},
      {"http://host:8080", true, "/", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%2", false, "", ""},
      {"*", false, "", ""},
      {"api/version", false, "", ""},
  };
  for (const Case& c : cases) {
    const auto t = ParseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    // A refused target has no value to read, so the path and query columns of those cases go
    // unused.
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
  }
}

// Line breaks must be escaped, or a path could end the header line it is written into. "?" and "#"
// are escaped so that they stay part of the path, and "ü" gives two escapes because it is two
// bytes in UTF-8.
TEST(PathsTest, EscapePathKeepsLocationsOnOneLine) {
  EXPECT_EQ(EscapePath("/a b/%\r\n?#/ü"), "/a%20b/%25%0D%0A%3F%23/%C3%BC");
  EXPECT_EQ(EscapePath("/api/wallet/list"), "/api/wallet/list");
}

TEST(RouterTest, MatchingRules) {
  Router r;
  for (const RouteEntry& s : RouteTable()) r.Handle(Route{std::string(s.path), s.methods});
  r.Handle(Route{"/", Methods::kAny});
  struct Case {
    const char* path;
    const char* pattern;   // the route found; null for none
    const char* redirect;  // or the redirect
  };
  // "/api/nodes" has no final "/" in the table and so takes nothing below itself; those paths fall
  // to "/". "/debug/pprof/heap" is found by its exact pattern, while "/debug/pprof/goroutine" has
  // none and goes to the subtree "/debug/pprof/". Case counts, so "/API/version" also ends at "/".
  const Case cases[] = {
      {"/api/nodes", "/api/nodes", nullptr},
      {"/api/nodes/", "/", nullptr},  // not below /api/nodes
      {"/api/nodes/other", "/", nullptr},
      {"/api/download", nullptr, "/api/download/"},
      {"/api/download/", "/api/download/", nullptr},
      {"/api/download/zovuduv-linux", "/api/download/", nullptr},
      {"/debug/pprof", nullptr, "/debug/pprof/"},
      {"/debug/pprof/heap", "/debug/pprof/heap", nullptr},
      {"/debug/pprof/goroutine", "/debug/pprof/", nullptr},
      {"/index.html", "/", nullptr},
      {"/", "/", nullptr},
      {"/API/version", "/", nullptr},
      {"/metrics", "/", nullptr},  // the server adds it
  };
  for (const Case& c : cases) {
    const Router::Match m = r.Find(c.path);
    if (c.redirect) {
      EXPECT_EQ(m.redirect, c.redirect) << c.path;
      EXPECT_EQ(m.route, nullptr) << c.path;
    } else {
      // An assertion that stops the test, because the next line reads through the pointer.
      ASSERT_NE(m.route, nullptr) << c.path;
      EXPECT_EQ(m.route->pattern, c.pattern) << c.path;
      EXPECT_TRUE(m.redirect.empty()) << c.path;
    }
  }
  // Removing the catch-all leaves unmatched paths unmatched.
  r.Remove("/");
  EXPECT_EQ(r.Find("/nothing").route, nullptr);
  EXPECT_EQ(r.Find("/api/download/x").route->pattern, "/api/download/");
}

TEST(RouterTest, RouteTableIsCompleteAndUnique) {
  Router r;
  // The total below expects 218 table entries (218 + 2 = 220), so adding or dropping a route means
  // changing that number too.
  size_t n = 0;
  for (const RouteEntry& s : RouteTable()) {
    // Must run before Handle, which replaces an earlier route of the same path and would hide the
    // duplicate.
    EXPECT_EQ(r.Get(s.path), nullptr) << "twice: " << s.path;
    r.Handle(Route{std::string(s.path), s.methods});
    ++n;
  }
  // The table, "/metrics" and "/" make the whole API.
  EXPECT_EQ(n + 2, 220u);
  struct Rule {
    const char* path;
    Methods want;
  };
  const Rule rules[] = {
      {"/api/wallet/send", Methods::kPost},
      {"/api/credit/score", Methods::kGet},
      {"/login", Methods::kGetPost},
      {"/api/nodes/export-all", Methods::kGetPost},
      {"/api/update/auto-update", Methods::kGetPost},
      {"/api/version", Methods::kAny},
      {"/api/chain/export", Methods::kGet},
      {"/api/chain/resync", Methods::kPost},
  };
  for (const Rule& rule : rules) {
    ASSERT_NE(r.Get(rule.path), nullptr) << rule.path;
    EXPECT_EQ(r.Get(rule.path)->methods, rule.want) << rule.path;
  }
}

TEST(RouterTest, MethodRules) {
  struct Case {
    Methods m;
    const char* method;
    bool allowed;
  };
  // Methods are compared byte for byte, so "post" is refused, and HEAD does not count as GET. kAny
  // lets through even a method that no standard route would use.
  const Case cases[] = {
      {Methods::kPost, "POST", true},    {Methods::kPost, "GET", false},
      {Methods::kPost, "post", false},   {Methods::kGet, "GET", true},
      {Methods::kGet, "HEAD", false},    {Methods::kGetPost, "GET", true},
      {Methods::kGetPost, "POST", true}, {Methods::kGetPost, "PUT", false},
      {Methods::kAny, "BREW", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MethodAllowed(c.m, c.method), c.allowed) << c.method;
  EXPECT_EQ(DefaultMethodError(Methods::kPost), "POST erforderlich");
  EXPECT_EQ(DefaultMethodError(Methods::kGet), "GET erforderlich");
}

// The version goes only on "style.css" and on scripts with a local source. The other stylesheet,
// the script from another host and the image must come out unchanged, as must a text without
// references.
TEST(DashboardTest, PrepareIndexVersionsLocalStylesheetAndScripts) {
  const std::string html =
      R"(<link rel="stylesheet" href="style.css"><link href="other.css">)"
      R"(<script src="app.js"></script><script src="polling-bus.js"></script>)"
      R"(<script src="https://cdn.example/qr.js"></script><img src="logo.png">)";
  EXPECT_EQ(
      PrepareIndex(html, "?v=03022"),
      R"(<link rel="stylesheet" href="style.css?v=03022"><link href="other.css">)"
      R"(<script src="app.js?v=03022"></script><script src="polling-bus.js?v=03022"></script>)"
      R"(<script src="https://cdn.example/qr.js"></script><img src="logo.png">)");
  EXPECT_EQ(PrepareIndex("no references", "?v=1"), "no references");
}

TEST(DashboardTest, EmbeddedFolderHoldsTheShellScriptsAndQrLibrary) {
  // Both stay empty when their file is not embedded; the checks below then fail instead of passing
  // on nothing.
  std::string_view index, qr;
  for (const DashboardFile& f : EmbeddedDashboardFiles()) {
    if (f.path == "index.html") index = f.data;
    if (f.path == kQrLibraryPath) qr = f.data;
  }
  ASSERT_FALSE(index.empty());
  EXPECT_NE(index.find(R"(href="style.css")"), index.npos);
  // Later scripts use what earlier ones define: the order is part of the page.
  size_t last = 0;
  for (const char* script :
       {"payment-uri.js", "polling-bus.js", "format.js", "app.js", "app-pools.js", "app-actions.js",
        "app-features.js", "app-node-overlays.js", "app-credit.js", "app-init.js"}) {
    // Searches for the complete tag, so an extra attribute such as "defer" makes the test fail as
    // well as a missing script.
    const size_t at = index.find("<script src=\"" + std::string(script) + "\"></script>");
    ASSERT_NE(at, index.npos) << script;
    EXPECT_GT(at, last) << script;
    last = at;
  }
  // No resource from elsewhere: the page works without any outside server.
  // (A plain link the user may follow, such as the signature badge's, loads nothing.)
  EXPECT_EQ(index.find("src=\"http"), index.npos);
  for (size_t at = index.find("<link"); at != index.npos; at = index.find("<link", at + 1)) {
    // Cuts out one tag, from "<link" up to its ">", so that an ordinary outside link later in the
    // page is not mistaken for a loaded resource.
    const std::string_view tag = index.substr(at, index.find('>', at) - at);
    EXPECT_EQ(tag.find("href=\"http"), tag.npos) << tag;
  }
  // The library is the system's copy, whole.
  EXPECT_NE(qr.find("var qrcode = function()"), qr.npos);
  EXPECT_NE(qr.find("createDataURL"), qr.npos);
}

// Calls Serve directly: no route lookup, redirect or method check takes part in these answers.
Response ServeGet(const Dashboard& d, const std::string& path) {
  const Request req("GET", path, path, "", {}, "127.0.0.1");
  Response res;
  d.Serve(req, res);
  return res;
}

TEST(DashboardTest, PolicyAllowsOnlyOwnScriptsAndInlineScriptByHash) {
  constexpr std::string_view kIndex =
      "<head><meta name=\"qr-integrity\" content=\"\"><script>var a = 1;</script></head>"
      "<body><script src=\"app.js\"></script></body>";
  const DashboardFile files[] = {{"index.html", kIndex}, {"qrcode.js", "var qrcode;"}};
  const Dashboard d(files, "1.2.3");
  // The hash covers exactly the text between the script tags; one added space there would give
  // another hash, and a browser would block the script.
  const std::string inline_hash = Sha256Integrity("var a = 1;");
  EXPECT_EQ(d.csp(), "default-src 'self'; script-src 'self' '" + inline_hash +
                         "'; connect-src 'self'; img-src 'self' data:; style-src 'self' "
                         "'unsafe-inline'; frame-ancestors 'none'");
  EXPECT_EQ(d.qr_integrity(), Sha256Integrity("var qrcode;"));
  // Known digest (SHA-256 of "abc"), in the form browsers check.
  EXPECT_EQ(Sha256Integrity("abc"), "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");

  const Response res = ServeGet(d, "/");
  EXPECT_EQ(res.GetHeader("Content-Security-Policy"), d.csp());
  // The page was given with an empty content attribute, so this shows that serving fills in the
  // library's hash.
  EXPECT_NE(res.body().find("content=\"" + d.qr_integrity() + "\""), std::string::npos);
  // The version "1.2.3" appears in links without its dots, as "?v=123".
  EXPECT_NE(res.body().find("src=\"app.js?v=123\""), std::string::npos);
  // The policy has to be on other files and on unknown paths too, not just on the page.
  for (const char* path : {"/qrcode.js", "/nope"}) {
    EXPECT_EQ(ServeGet(d, path).GetHeader("Content-Security-Policy"), d.csp()) << path;
  }
}

// Uses the embedded files, so it fails when a change to the page removes the place for the
// library's hash or adds a second inline script.
TEST(DashboardTest, EmbeddedPageIntegrityMatchesTheEmbeddedLibrary) {
  const Dashboard d(EmbeddedDashboardFiles(), "0.30.22");
  ASSERT_TRUE(d.qr_integrity().starts_with("sha256-"));
  const Response res = ServeGet(d, "/");
  EXPECT_NE(res.body().find("name=\"qr-integrity\" content=\"" + d.qr_integrity() + "\""),
            std::string::npos);
  // The page's one inline script is allowed by its hash, and nothing else inline.
  const std::string& csp = d.csp();
  const size_t hash = csp.find("'sha256-");
  ASSERT_NE(hash, std::string::npos);
  // The search starts one character past the first hash, so finding nothing means the policy holds
  // exactly one.
  EXPECT_EQ(csp.find("'sha256-", hash + 1), std::string::npos);
}

}  // namespace
}  // namespace zovuduv::api
