#include "manifest.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <utility>

namespace {

using Json = nlohmann::json;

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error("manifest: " + message);
}

// One JSON object of the manifest together with its dotted path, so every
// error names the field it is about.
class Section {
 public:
  Section(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  std::string field(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  const Json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  const Json& required(std::string_view key) const {
    const Json* value = find(key);
    if (value == nullptr) fail("missing field " + field(key));
    return *value;
  }

  Section section(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_object()) fail(field(key) + " must be an object");
    return Section(value, field(key));
  }

  std::string text(std::string_view key) const { return textValue(required(key), field(key)); }

  bool flag(std::string_view key) const {
    const Json& value = required(key);
    if (!value.is_boolean()) fail(field(key) + " must be true or false");
    return value.get<bool>();
  }

  int size(std::string_view key) const {
    const Json& value = required(key);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > kMax) {
      fail(field(key) + " must be a whole number from 0 to " + std::to_string(kMax));
    }
    return static_cast<int>(value.get<std::uint64_t>());
  }

  // A list of texts; an absent optional list is empty.
  std::vector<std::string> texts(std::string_view key, bool isRequired) const {
    const Json* value = isRequired ? &required(key) : find(key);
    if (value == nullptr) return {};
    if (!value->is_array()) fail(field(key) + " must be a list of texts");
    std::vector<std::string> items;
    for (std::size_t i = 0; i < value->size(); ++i) {
      items.push_back(textValue((*value)[i], field(key) + "[" + std::to_string(i) + "]"));
    }
    return items;
  }

  const Json& object() const { return object_; }

 private:
  static std::string textValue(const Json& value, const std::string& name) {
    if (!value.is_string()) fail(name + " must be a text");
    return value.get<std::string>();
  }

  const Json& object_;
  std::string path_;
};

// Scope entries filled in at build time may be empty: they mean "nothing".
std::vector<std::string> withoutEmptyEntries(std::vector<std::string> entries) {
  std::erase_if(entries, [](const std::string& entry) { return entry.empty(); });
  return entries;
}

ManifestIdentity parseIdentity(const Section& identity) {
  return {identity.text("productName"), identity.text("version"), identity.text("identifier")};
}

ManifestWindow parseWindow(const Section& window) {
  ManifestWindow parsed;
  parsed.label = window.text("label");
  parsed.url = window.text("url");
  parsed.title = window.text("title");
  parsed.width = window.size("width");
  parsed.height = window.size("height");
  parsed.minWidth = window.size("minWidth");
  parsed.minHeight = window.size("minHeight");
  parsed.resizable = window.flag("resizable");
  parsed.decorations = window.flag("decorations");
  parsed.focus = window.flag("focus");
  parsed.visible = window.flag("visible");
  parsed.titleBarStyle = window.text("titleBarStyle");
  parsed.hiddenTitle = window.flag("hiddenTitle");
  return parsed;
}

std::string parseOpenerPattern(const Section& opener) {
  if (opener.find("pattern") == nullptr) return {};
  std::string pattern = opener.text("pattern");
  try {
    std::regex compiled(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& error) {
    fail(opener.field("pattern") + " is not a valid regular expression: " + error.what());
  }
  return pattern;
}

ManifestPermissions parsePermissions(const Section& permissions) {
  ManifestPermissions parsed;
  for (const auto& item : permissions.object().items()) {
    const std::string& service = item.key();
    const Section entry = permissions.section(service);
    auto allowed = entry.texts("allow", true);
    parsed.allowed[service].insert(allowed.begin(), allowed.end());
    if (service == "fs") parsed.fsScope = withoutEmptyEntries(entry.texts("scope", false));
    if (service == "shell") {
      parsed.shellPrograms = withoutEmptyEntries(entry.texts("programs", false));
      parsed.shellEnv = withoutEmptyEntries(entry.texts("env", false));
    }
    if (service == "opener") parsed.openerPattern = parseOpenerPattern(entry);
    if (service == "http") parsed.httpScope = withoutEmptyEntries(entry.texts("scope", false));
    if (service == "tunnel") parsed.tunnelTargets = withoutEmptyEntries(entry.texts("targets", false));
  }
  return parsed;
}

ManifestBundle parseBundle(const Section& bundle) {
  return {bundle.text("icon"), bundle.texts("externalBin", true), bundle.text("minimumSystemVersion")};
}

}  // namespace

Manifest parseManifest(std::string_view json) {
  Json document;
  try {
    document = Json::parse(json);
  } catch (const Json::parse_error& error) {
    fail(std::string("not valid JSON: ") + error.what());
  }
  if (!document.is_object()) fail("the document must be a JSON object");
  const Section root(document, "");
  Manifest manifest;
  manifest.identity = parseIdentity(root.section("identity"));
  manifest.window = parseWindow(root.section("window"));
  manifest.csp = root.section("security").text("csp");
  manifest.permissions = parsePermissions(root.section("permissions"));
  manifest.bundle = parseBundle(root.section("bundle"));
  return manifest;
}
