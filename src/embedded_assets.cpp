#include "embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace embedded {

const Asset* findAsset(std::string_view path) {
  const std::span<const Asset> table = assets();
  const auto found = std::lower_bound(table.begin(), table.end(), path,
                                      [](const Asset& asset, std::string_view key) { return asset.path < key; });
  return found != table.end() && found->path == path ? &*found : nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string bytes(asset.size, '\0');
  std::size_t decodedSize = bytes.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(asset.compressedSize, asset.data, &decodedSize,
                                                             reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decodedSize != asset.size) return std::nullopt;
  return bytes;
}

}  // namespace embedded
