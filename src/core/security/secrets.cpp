#include "core/security/secrets.h"

#include <openssl/crypto.h>

namespace zovuduv::core {

void WipeBytes(std::span<uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void WipeString(std::string* s) {
  // The whole capacity: an earlier, longer content may still sit behind size().
  s->resize(s->capacity());
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

}  // namespace zovuduv::core
