/*
 * Answers the plain-text diagnostic pages below /debug/pprof/ and hooks them into a router. Most
 * handlers build their whole text when the request arrives, through helpers that read the kernel's
 * argument list, ask glibc for its heap report or look addresses up in the symbol tables. Nothing
 * is kept between requests; the one value a handler holds is the argument source chosen at
 * registration.
 */
#include "api/profiling_routes.h"

#include <malloc.h>

#include <boost/stacktrace/frame.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "util/file.h"
#include "util/format.h"

namespace zovuduv::api {
namespace {

constexpr std::string_view kIndex =
    "Profiling-Seiten unter /debug/pprof/:\n"
    "  cmdline  Aufrufargumente des Prozesses\n"
    "  heap     Statistik des Speicher-Allokators (malloc_info)\n"
    "  symbol   Adresse -> Funktionsname dieses Programms\n"
    "  tasks    laufende Tasks\n"
    "  profile  auf dieser Plattform nicht verfuegbar\n"
    "  trace    auf dieser Plattform nicht verfuegbar\n";

// nosniff keeps a browser from treating the text as another type, for instance the XML of the heap
// page.
void PlainText(Response& res, std::string_view text) {
  res.SetHeader("Content-Type", std::string(kContentTypePlain));
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Write(text);
}

// The kernel ends each argument with a NUL, so "a\0b\0" gives {"a", "b"}: the final NUL starts no
// further argument. An empty argument between two NULs is kept, and an unreadable file gives an
// empty list.
std::vector<std::string> ArgsOfThisProcess() {
  std::vector<std::string> args;
  util::Result<std::string> text = util::ReadFile("/proc/self/cmdline");
  if (!text.ok()) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// glibc's own report of its arenas, as XML.
std::string MallocInfo() {
  char* data = nullptr;
  size_t size = 0;
  FILE* out = ::open_memstream(&data, &size);
  if (out == nullptr) return {};
  const bool ok = ::malloc_info(0, out) == 0;
  // fclose flushes the stream and brings data and size up to date, so both are read only after it.
  std::fclose(out);
  std::string text = ok && data != nullptr ? std::string(data, size) : std::string();
  // The buffer of open_memstream belongs to the caller and is freed whether or not the report
  // succeeded.
  std::free(data);
  return text;
}

// "0x<pc> <function>" for every address in `words` ("+"-joined, any base strtoull reads)
// that names a function of this program. The address is only looked up in the symbol tables,
// never followed.
std::string Symbolize(std::string_view words) {
  std::string out;
  while (!words.empty()) {
    const size_t plus = words.find('+');
    const std::string word(words.substr(0, plus));
    // Moves on before the checks below, so that a skipped word cannot hold the loop in place.
    words = plus == std::string_view::npos ? std::string_view() : words.substr(plus + 1);
    char* end = nullptr;
    const unsigned long long pc = std::strtoull(word.c_str(), &end, 0);
    // Drops zero, a word without digits and one with trailing text: "12x" parses as 12 but leaves
    // end at the "x".
    if (pc == 0 || end == word.c_str() || *end != '\0') continue;
    const std::string name =
        boost::stacktrace::frame(reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(
                                     static_cast<uintptr_t>(pc)))
            .name();
    if (!name.empty()) out += util::Format("0x%x %s\n", static_cast<uint64_t>(pc), name);
  }
  return out;
}

}  // namespace

void RegisterProfilingRoutes(Router* router, ProfilingDeps deps) {
  // Must come before the cmdline handler copies deps.args, which it calls without a check.
  if (!deps.args) deps.args = &ArgsOfThisProcess;
  auto add = [&](std::string path, Handler h) {
    router->Handle(Route{std::move(path), Methods::kAny, {}, kDefaultBodyLimit, std::move(h)});
  };
  // This route also receives names below the index that have no route of their own, hence the
  // comparison with the full path.
  add("/debug/pprof/", [](const Request& req, Response& res) {
    if (req.path() != "/debug/pprof/") {
      PlainError(res, "Unbekanntes Profil", 404);
      return;
    }
    PlainText(res, kIndex);
  });
  add("/debug/pprof/cmdline", [args = deps.args](const Request&, Response& res) {
    const std::vector<std::string> list = args();
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) {
      // The NUL stands between arguments only, so {"a", "b"} becomes "a\0b" without the final NUL
      // of the kernel's form.
      if (i > 0) out.push_back('\0');
      out += list[i];
    }
    PlainText(res, out);
  });
  add("/debug/pprof/heap", [](const Request&, Response& res) { PlainText(res, MallocInfo()); });
  add("/debug/pprof/symbol", [](const Request& req, Response& res) {
    // Symbol information exists, but how many symbols there are is not known.
    PlainText(res,
              "num_symbols: 1\n" + Symbolize(req.method() == "POST" ? req.body() : req.query()));
  });
  add("/debug/pprof/profile",
      [](const Request&, Response& res) { PlainError(res, kNoCPUProfile, 501); });
  add("/debug/pprof/trace",
      [](const Request&, Response& res) { PlainError(res, kNoExecutionTrace, 501); });
}

}  // namespace zovuduv::api
