/*
 * Text and byte helpers on top of GLib: UTF-8 repair, base64 both ways and SHA-256. Each copies
 * GLib's result into a std::string and frees the original.
 */
#include <glib.h>

#include "platform/text.h"

namespace platform {

std::string validUtf8(std::string_view bytes) {
  const auto length = static_cast<gssize>(bytes.size());
  // An embedded NUL counts as invalid here, so such a text goes through the repair too.
  if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return std::string(bytes);
  // Bad bytes become U+FFFD, so the result can be longer than the input.
  gchar* valid = g_utf8_make_valid(bytes.data(), length);
  std::string text(valid);
  g_free(valid);
  return text;
}

std::string base64(std::string_view bytes) {
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string text(encoded);
  g_free(encoded);
  return text;
}

namespace {

bool isBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Groups of four characters, of which at most the last two of the last group
// are padding.
bool isBase64Text(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  // The length is a multiple of four and not zero, so text[size - 2] exists. "QQ==" has padding 2
  // and only "QQ" is checked; "Q===" also counts 2, and its remaining '=' then fails the check.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!isBase64Character(text[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> fromBase64(std::string_view text) {
  // g_base64_decode skips characters it does not know instead of failing, so bad text has to be
  // refused beforehand.
  if (!isBase64Text(text)) return std::nullopt;
  if (text.empty()) return std::string();
  // g_base64_decode wants a NUL-terminated text.
  const std::string terminated(text);
  gsize length = 0;
  guchar* decoded = g_base64_decode(terminated.c_str(), &length);
  std::string bytes(reinterpret_cast<const char*>(decoded), length);
  g_free(decoded);
  return bytes;
}

std::string sha256(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()), static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  // In: the room in digest; out: the bytes written, 32 for SHA-256. The result is these raw bytes,
  // not hex.
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace platform
