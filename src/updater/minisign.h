#pragma once

// minisign public keys and signatures, checked with libsodium. A signature
// covers the file itself ("Ed", legacy) or its BLAKE2b-512 hash ("ED",
// pre-hashed); a second, global signature covers the first one together with
// the trusted comment. Parsing and checking only; no I/O.

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

namespace updater {

class SignatureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using KeyId = std::array<unsigned char, 8>;

struct MinisignPublicKey {
  KeyId keyId{};
  std::array<unsigned char, 32> key{};
};

enum class SignatureAlgorithm { kLegacy, kPrehashed };

struct MinisignSignature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::kPrehashed;
  KeyId keyId{};
  std::array<unsigned char, 64> signature{};
  std::string trustedComment;
  std::array<unsigned char, 64> globalSignature{};
};

// A .pub file: an untrusted comment line and the key line. Throws SignatureError.
MinisignPublicKey parsePublicKeyFile(std::string_view text);
// The build setting: the whole .pub file as one base64 text. Throws SignatureError.
MinisignPublicKey parsePublicKeySetting(std::string_view base64);

// A .minisig file: untrusted comment, signature, trusted comment, global signature.
// Throws SignatureError.
MinisignSignature parseSignatureFile(std::string_view text);

// Throws SignatureError unless `signature` is `key`'s and holds for `data` and its trusted comment.
void verifySignature(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view data);

// Parses the signature file and verifies it in one go. Throws SignatureError.
void verifyMinisign(const MinisignPublicKey& key, std::string_view signatureFile, std::string_view data);

}  // namespace updater
