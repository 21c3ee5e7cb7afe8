// The embedded dashboard files and their handler (the route "/" and every path no other route
// takes).
//
// Every answer carries `ETag: "<version>"` and `Cache-Control: no-cache, no-store,
// must-revalidate`. "/" and "/index.html" get the prepared index page: index.html with "?v=" and
// the version without dots appended to its stylesheet and script references, made once. Other
// paths are served from the files with a content type by extension, 304 when If-None-Match
// names the tag, and 404 "404 page not found" for a missing file.
//
// Every answer also carries the Content-Security-Policy `csp()`: scripts only from the server
// and the page's own inline script (by its hash), requests only to the server, images from the
// server and data: URLs, no framing. Data shown by the page can therefore never run as script.
// The QR library (`kQrLibraryPath`) is loaded by the page on first use with the integrity hash
// that the constructor writes into the prepared page (meta "qr-integrity").
//
// Thread-safety: immutable after construction; Serve may run on many threads at once.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/http.h"

namespace zovuduv::api {

struct DashboardFile {
  std::string_view path;  // relative to the folder ("index.html", "img/logo.svg")
  std::string_view data;
};

// The file name of the QR library among the embedded files.
inline constexpr std::string_view kQrLibraryPath = "qrcode.js";

// The files of src/api/dashboard/ and the QR library, embedded at build time.
std::span<const DashboardFile> EmbeddedDashboardFiles();

// Appends `suffix` to the value of href="style.css" and of every local src="….js" reference.
std::string PrepareIndex(std::string_view html, std::string_view suffix);

class Dashboard {
 public:
  // `files` must outlive the handler (the embedded ones live for the whole process).
  Dashboard(std::span<const DashboardFile> files, std::string_view version);

  void Serve(const Request& req, Response& res) const;

  const std::string& csp() const { return csp_; }
  // "sha256-<base64>" of the QR library; empty when the files hold none.
  const std::string& qr_integrity() const { return qr_integrity_; }

 private:
  struct File {
    std::string_view data;
    std::string_view content_type;
  };
  std::map<std::string, File, std::less<>> files_;
  std::optional<std::string> index_;  // the prepared page; none when index.html is missing or empty
  std::string etag_;
  std::string qr_integrity_;
  std::string csp_;
};

// "sha256-<base64 of the SHA-256 digest>", as Subresource Integrity and CSP write hashes.
std::string Sha256Integrity(std::string_view data);

}  // namespace zovuduv::api
