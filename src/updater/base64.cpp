/*
 * Converts between bytes and padded base64 with libsodium, which both directions start first;
 * malformed text yields nullopt, while a failed start throws.
 */
#include "updater/base64.h"

#include <sodium.h>

#include <stdexcept>

namespace updater {

namespace {

// Repeated calls are fine: sodium_init returns 1 once it has started.
void initSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium cannot start");
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  initSodium();
  // Rounded up: "QQ==" gets 6 bytes and uses 1.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  const int result = sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                                       text.size(), " \t\r\n", &length, &end, sodium_base64_VARIANT_ORIGINAL);
  // libsodium can succeed yet stop at a foreign character, so the end must be checked too.
  if (result != 0 || end != text.data() + text.size()) return std::nullopt;
  bytes.resize(length);
  return bytes;
}

std::string encodeBase64(std::string_view bytes) {
  initSodium();
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

}  // namespace updater
