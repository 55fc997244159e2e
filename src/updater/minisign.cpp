/*
 * Reads minisign public keys and signatures and checks data against them. A text is split into
 * lines, its base64 lines are decoded to an exact size, and fixed byte ranges are copied into the
 * key or signature structure. Verification then goes from the key id to the signature over the
 * data and last to the global signature over the trusted comment, and throws at the first
 * mismatch; returning normally means that all three held.
 */
#include "updater/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "updater/base64.h"

namespace updater {

namespace {

constexpr std::string_view kUntrustedComment = "untrusted comment:";
// The final space belongs to the prefix: what follows it is signed, so it must be kept byte for
// byte.
constexpr std::string_view kTrustedComment = "trusted comment: ";
// Algorithm, key id and key: 42 bytes. A signature has the same first two fields and then 64
// bytes, 74 in all.
constexpr std::size_t kPublicKeySize = 2 + 8 + 32;
constexpr std::size_t kSignatureSize = 2 + 8 + 64;

[[noreturn]] void fail(const std::string& message) {
  throw SignatureError(message);
}

// The lines of a small text file; a final line feed ends the last line, and
// carriage returns before line feeds are dropped.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the text, which must outlive them. Empty lines count: "a\r\n\nb\n" gives
  // "a", "" and "b".
  std::vector<std::string_view> result;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    result.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

std::string decodeExactly(std::string_view line, std::size_t size, const char* what) {
  const auto bytes = decodeBase64(line);
  if (!bytes) fail(std::string(what) + " is not base64");
  // Callers cut the result at fixed offsets, so a longer text is refused as well as a shorter one.
  if (bytes->size() != size) fail(std::string(what) + " has the wrong length");
  return *bytes;
}

template <std::size_t N>
void copyBytes(std::string_view from, std::array<unsigned char, N>& to) {
  // Copies N bytes without looking at the length; the caller must pass at least that many.
  std::memcpy(to.data(), from.data(), N);
}

// Goes from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 give "0807060504030201".
std::string hexKeyId(const KeyId& id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  // minisign shows key ids as a little-endian number.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    hex += kDigits[*byte >> 4];
    hex += kDigits[*byte & 0xF];
  }
  return hex;
}

void initSodium() {
  if (sodium_init() < 0) fail("libsodium cannot start");
}

bool signatureHolds(const std::array<unsigned char, 64>& signature, std::string_view message,
                    const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data()) == 0;
}

std::string blake2b512(std::string_view data) {
  // 64 bytes, the length minisign signs for a prehashed file; another length would never match.
  std::string hash(crypto_generichash_BYTES_MAX, '\0');
  crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                     reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
  return hash;
}

}  // namespace

MinisignPublicKey parsePublicKeyFile(std::string_view text) {
  const auto fileLines = lines(text);
  if (fileLines.size() != 2 || !fileLines[0].starts_with(kUntrustedComment))
    fail("the public key is not a minisign public key file");
  const std::string bytes = decodeExactly(fileLines[1], kPublicKeySize, "the public key");
  if (bytes.compare(0, 2, "Ed") != 0) fail("the public key is not an Ed25519 key");
  MinisignPublicKey key;
  copyBytes(std::string_view(bytes).substr(2, 8), key.keyId);
  copyBytes(std::string_view(bytes).substr(10, 32), key.key);
  return key;
}

// The setting is the whole key file encoded once more, so the key itself is decoded twice.
MinisignPublicKey parsePublicKeySetting(std::string_view base64) {
  const auto file = decodeBase64(base64);
  if (!file) fail("the public key setting is not base64");
  return parsePublicKeyFile(*file);
}

MinisignSignature parseSignatureFile(std::string_view text) {
  const auto fileLines = lines(text);
  // One final line feed is fine, but an empty line after it makes five and is refused.
  if (fileLines.size() != 4) fail("the signature does not have four lines");
  if (!fileLines[0].starts_with(kUntrustedComment)) fail("the signature's first line is not an untrusted comment");
  if (!fileLines[2].starts_with(kTrustedComment)) fail("the signature's third line is not a trusted comment");

  const std::string bytes = decodeExactly(fileLines[1], kSignatureSize, "the signature");
  MinisignSignature signature;
  // "Ed" and "ED" differ only in case, so the comparison must stay case-sensitive.
  const std::string_view algorithm = std::string_view(bytes).substr(0, 2);
  if (algorithm == "Ed") {
    signature.algorithm = SignatureAlgorithm::kLegacy;
  } else if (algorithm == "ED") {
    signature.algorithm = SignatureAlgorithm::kPrehashed;
  } else {
    fail("the signature's algorithm is unknown");
  }
  copyBytes(std::string_view(bytes).substr(2, 8), signature.keyId);
  copyBytes(std::string_view(bytes).substr(10, 64), signature.signature);
  // Copied, as the line is only a view into the caller's text.
  signature.trustedComment = std::string(fileLines[2].substr(kTrustedComment.size()));
  copyBytes(decodeExactly(fileLines[3], 64, "the global signature"), signature.globalSignature);
  return signature;
}

void verifySignature(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data) {
  initSodium();
  // The id is merely a label that gives a clearer message for the wrong key; the signature checks
  // below decide.
  if (signature.keyId != key.keyId)
    fail("signed with key " + hexKeyId(signature.keyId) + ", not with " + hexKeyId(key.keyId));
  // The algorithm decides what was signed: the hash of the data or the data itself.
  const bool fileHolds = signature.algorithm == SignatureAlgorithm::kPrehashed
                             ? signatureHolds(signature.signature, blake2b512(data), key)
                             : signatureHolds(signature.signature, data, key);
  if (!fileHolds) fail("the signature does not match the file");
  // The global signature covers the 64 signature bytes followed by the comment, in this order,
  // which ties the comment to this very signature.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trustedComment;
  if (!signatureHolds(signature.globalSignature, global, key))
    fail("the global signature does not match the trusted comment");
}

void verifyMinisign(const MinisignPublicKey& key, std::string_view signatureFile, std::string_view data) {
  verifySignature(key, parseSignatureFile(signatureFile), data);
}

}  // namespace updater
