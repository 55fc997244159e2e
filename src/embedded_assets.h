#pragma once

// The front end's build output, compiled into the program Brotli-compressed.
// The table is generated at build time by tools/embed_assets.cpp.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace embedded {

struct Asset {
  std::string_view path;         // request path, e.g. "/index.html"
  std::string_view contentType;  // e.g. "text/html; charset=utf-8"
  const unsigned char* data;     // Brotli stream
  std::size_t compressedSize;
  std::size_t size;  // once decompressed
};

// Every embedded file, sorted by path. Defined by the generated source.
std::span<const Asset> assets();

// The asset served at `path`, or nullptr.
const Asset* findAsset(std::string_view path);

// The original bytes, or nothing when the stream is damaged or not of the stated size.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace embedded
