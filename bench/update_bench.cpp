// The check a program file passes before it replaces the running one (SHA-256 and the search
// for its version text, one read of the file), beside the floor: OpenSSL's SHA-256 of the same
// 60 MiB file read in the same 64 KiB pieces, and of the bytes already in memory. The set-up
// checks that the check's hash is OpenSSL's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "node/update/updater.h"
#include "util/file.h"
#include "util/hex.h"

namespace zovuduv::node {
namespace {

constexpr size_t kFileBytes = 60u << 20;
constexpr const char* kVersion = "0.31.0";

struct ProgramFile {
  std::string path;
  std::string content;
  ProgramFile() {
    content.resize(kFileBytes);
    uint32_t x = 12345;
    for (char& c : content) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    content.replace(0, 4,
                    "\x7f"
                    "ELF");
    // Near the end, so the search runs through the whole file.
    content.replace(kFileBytes - 4096, 6, kVersion);
    path = (std::filesystem::temp_directory_path() /
            ("zovuduv-update-bench-" + std::to_string(::getpid())))
               .string();
    if (!util::WriteFileAtomic(path, content).ok()) std::abort();
  }
  ~ProgramFile() { ::unlink(path.c_str()); }
};

ProgramFile& File() {
  static ProgramFile* f = new ProgramFile();
  return *f;
}

std::string OpenSSLHash(const char* data, size_t n, EVP_MD_CTX* ctx) {
  EVP_DigestUpdate(ctx, data, n);
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  return util::HexEncode(std::span<const uint8_t>(out, 32));
}

void BM_InstallCheck(benchmark::State& state) {
  ProgramFile& f = File();
  std::string hash;
  for (auto _ : state) {
    if (!Updater::VerifyBinaryIntegrity(f.path, kVersion, &hash).ok()) std::abort();
    benchmark::DoNotOptimize(hash);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  if (hash != OpenSSLHash(f.content.data(), f.content.size(), ctx)) std::abort();
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_InstallCheck)->Unit(benchmark::kMillisecond);

void BM_OpenSSLSha256File(benchmark::State& state) {
  ProgramFile& f = File();
  std::vector<char> buf(64 * 1024);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    const int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    ssize_t n = 0;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    unsigned char out[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_OpenSSLSha256File)->Unit(benchmark::kMillisecond);

void BM_OpenSSLSha256InMemory(benchmark::State& state) {
  ProgramFile& f = File();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(OpenSSLHash(f.content.data(), f.content.size(), ctx));
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_OpenSSLSha256InMemory)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zovuduv::node
