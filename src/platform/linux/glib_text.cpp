#include <glib.h>

#include "platform/text.h"

namespace platform {

std::string validUtf8(std::string_view bytes) {
  const auto length = static_cast<gssize>(bytes.size());
  if (g_utf8_validate_len(bytes.data(), bytes.size(), nullptr)) return std::string(bytes);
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

}  // namespace platform
