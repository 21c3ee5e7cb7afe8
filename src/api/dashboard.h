// The embedded dashboard files and their handler (the route "/" and every path no other route
// takes).
//
// Every answer carries `ETag: "<version>"` and `Cache-Control: no-cache, no-store,
// must-revalidate`. "/" and "/index.html" get the prepared index page: index.html with "?v=" and
// the version without dots appended to its stylesheet and script references, made once. Other
// paths are served from the files with a content type by extension, 304 when If-None-Match
// names the tag, and 404 "404 page not found" for a missing file.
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

// The files of src/api/dashboard/, embedded at build time.
std::span<const DashboardFile> EmbeddedDashboardFiles();

// Appends `suffix` to the value of href="style.css" and of every local src="….js" reference.
std::string PrepareIndex(std::string_view html, std::string_view suffix);

class Dashboard {
 public:
  // `files` must outlive the handler (the embedded ones live for the whole process).
  Dashboard(std::span<const DashboardFile> files, std::string_view version);

  void Serve(const Request& req, Response& res) const;

 private:
  struct File {
    std::string_view data;
    std::string_view content_type;
  };
  std::map<std::string, File, std::less<>> files_;
  std::optional<std::string> index_;  // the prepared page; none when index.html is missing or empty
  std::string etag_;
};

}  // namespace zovuduv::api
