/*
 * Reads the update manifest's JSON into an UpdateRelease for one target, or throws
 * UpdateManifestError with the reason. Version and notes come from the top level; the URL and the
 * signature come from the target's entry under platforms or, without that key, from the top level
 * too. The signature field is turned into the text of a signature file here but is not verified.
 */
#include "updater/update_manifest.h"

#include <nlohmann/json.hpp>

#include "updater/base64.h"

namespace updater {

namespace {

using nlohmann::json;

constexpr std::string_view kUntrustedCommentPrefix = "untrusted comment:";

[[noreturn]] void fail(const std::string& message) {
  throw UpdateManifestError(message);
}

std::string requiredString(const json& object, const char* field, const std::string& where) {
  const auto found = object.find(field);
  if (found == object.end()) fail(where + "has no \"" + field + "\"");
  if (!found->is_string()) fail(where + "\"" + field + "\" is not a string");
  return found->get<std::string>();
}

std::string optionalString(const json& object, const char* field) {
  const auto found = object.find(field);
  // Absent and null both count as empty; another type is still an error.
  if (found == object.end() || found->is_null()) return "";
  if (!found->is_string()) fail(std::string("\"") + field + "\" is not a string");
  return found->get<std::string>();
}

// The object that holds `url` and `signature`: the target's entry under
// `platforms`, or the manifest itself.
const json& downloadEntry(const json& manifest, std::string_view target) {
  const auto platforms = manifest.find("platforms");
  // A manifest without platforms serves the same build to whichever target asks.
  if (platforms == manifest.end()) return manifest;
  if (!platforms->is_object()) fail("\"platforms\" is not an object");
  const auto entry = platforms->find(target);
  if (entry == platforms->end()) fail("no build for " + std::string(target));
  if (!entry->is_object()) fail("the entry for " + std::string(target) + " is not an object");
  return *entry;
}

}  // namespace

std::string signatureFileFromField(std::string_view field) {
  const std::size_t start = field.find_first_not_of(" \t\r\n");
  // Leading blanks are skipped so that plain text is recognised; the returned text starts at the
  // prefix.
  if (start != std::string_view::npos && field.substr(start).starts_with(kUntrustedCommentPrefix))
    return std::string(field.substr(start));
  const auto decoded = decodeBase64(field);
  if (!decoded || !decoded->starts_with(kUntrustedCommentPrefix))
    fail("\"signature\" is neither a minisign signature nor base64 of one");
  return *decoded;
}

UpdateRelease parseUpdateManifest(std::string_view text, std::string_view target) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which is tested next.
  const json manifest = json::parse(text, nullptr, false);
  if (manifest.is_discarded()) fail("not JSON");
  if (!manifest.is_object()) fail("not a JSON object");

  UpdateRelease release;
  release.version = requiredString(manifest, "version", "the manifest ");
  const auto semver = parseSemVer(release.version);
  if (!semver) fail("\"version\" is not a semantic version: " + release.version);
  release.semver = *semver;
  release.notes = optionalString(manifest, "notes");
  release.pubDate = optionalString(manifest, "pub_date");

  const json& entry = downloadEntry(manifest, target);
  // downloadEntry returns a reference into manifest, so equal addresses mean the top level is in
  // use and the messages name the right place.
  const std::string where = &entry == &manifest ? "the manifest " : "the entry for " + std::string(target) + " ";
  release.url = requiredString(entry, "url", where);
  if (release.url.empty()) fail(where + "\"url\" is empty");
  release.signatureFile = signatureFileFromField(requiredString(entry, "signature", where));
  return release;
}

}  // namespace updater
