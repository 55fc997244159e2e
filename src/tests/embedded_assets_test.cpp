// The page as compiled into the program: what the host serves at corvane://app/.

#include "embedded_assets.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string decompressed(std::string_view path) {
  const embedded::Asset* asset = embedded::findAsset(path);
  if (asset == nullptr) {
    ADD_FAILURE() << path << " is not embedded";
    return {};
  }
  return embedded::decompress(*asset).value_or("");
}

// Paths of the page's own scripts and style sheets, e.g. "/assets/index-3fa9c1.js".
std::vector<std::string> referencedAssets(const std::string& html) {
  static const std::regex kReference(R"re((?:src|href)="(/assets/[^"]+)")re");
  std::vector<std::string> paths;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kReference); it != std::sregex_iterator(); ++it) {
    paths.push_back((*it)[1].str());
  }
  return paths;
}

TEST(EmbeddedAssets, EveryEntryDecompressesToItsStatedSize) {
  ASSERT_FALSE(embedded::assets().empty());
  for (const embedded::Asset& asset : embedded::assets()) {
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_TRUE(asset.path.starts_with('/'));
    EXPECT_FALSE(asset.contentType.empty());
    const std::optional<std::string> bytes = embedded::decompress(asset);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), asset.size);
    EXPECT_EQ(embedded::findAsset(asset.path), &asset);
  }
}

TEST(EmbeddedAssets, HoldsThePageItsBundleAndTheFolderNote) {
  const std::string html = decompressed("/index.html");
  EXPECT_NE(html.find(R"(id="root")"), std::string::npos);

  const std::vector<std::string> referenced = referencedAssets(html);
  static const std::regex kScript(R"(/assets/index-[A-Za-z0-9_-]+\.js)");
  static const std::regex kStyle(R"(/assets/index-[A-Za-z0-9_-]+\.css)");
  int scripts = 0;
  int styles = 0;
  for (const std::string& path : referenced) {
    SCOPED_TRACE(path);
    EXPECT_NE(embedded::findAsset(path), nullptr);
    scripts += std::regex_match(path, kScript) ? 1 : 0;
    styles += std::regex_match(path, kStyle) ? 1 : 0;
  }
  EXPECT_EQ(scripts, 1) << html;
  EXPECT_EQ(styles, 1) << html;

  EXPECT_FALSE(decompressed("/README.md").empty());
}

// The page runs under "default-src 'self'": an inline script or style would be blocked.
TEST(EmbeddedAssets, IndexHtmlHasNothingInline) {
  const std::string html = decompressed("/index.html");
  static const std::regex kScriptTag(R"(<script\b[^>]*>)", std::regex::icase);
  for (auto it = std::sregex_iterator(html.begin(), html.end(), kScriptTag); it != std::sregex_iterator(); ++it) {
    EXPECT_NE(it->str().find(" src=\"/assets/"), std::string::npos) << it->str();
  }
  EXPECT_EQ(html.find("<style"), std::string::npos);
  EXPECT_EQ(html.find(" style="), std::string::npos);
}

TEST(EmbeddedAssets, ContentTypesFollowTheExtension) {
  const struct {
    std::string_view suffix;
    std::string_view contentType;
  } kCases[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
  };
  for (const auto& [suffix, contentType] : kCases) {
    SCOPED_TRACE(std::string(suffix));
    bool seen = false;
    for (const embedded::Asset& asset : embedded::assets()) {
      if (!asset.path.ends_with(suffix)) continue;
      seen = true;
      EXPECT_EQ(asset.contentType, contentType) << asset.path;
    }
    EXPECT_TRUE(seen);
  }
}

TEST(EmbeddedAssets, UnknownPathsAreNotFound) {
  for (std::string_view path :
       {"", "/", "index.html", "/index.htm", "/index.html/", "/assets/", "/missing.js", "/.blob/1", "/README.md.br"}) {
    EXPECT_EQ(embedded::findAsset(path), nullptr) << path;
  }
}

TEST(EmbeddedAssets, DamagedStreamIsRefused) {
  const embedded::Asset* real = embedded::findAsset("/index.html");
  ASSERT_NE(real, nullptr);
  embedded::Asset claimsMore = *real;
  claimsMore.size += 1;
  embedded::Asset truncated = *real;
  truncated.compressedSize /= 2;
  EXPECT_FALSE(embedded::decompress(claimsMore).has_value());
  EXPECT_FALSE(embedded::decompress(truncated).has_value());
}

}  // namespace
