#include "list_models.h"

#include "env.h"
#include "http_relay.h"

namespace {

// Model lists come as one JSON document, often on one line; some providers
// list hundreds of models with long descriptions.
constexpr std::size_t kMaxListLineBytes = 16 * 1024 * 1024;

}  // namespace

void listModels() {
  const std::string base = apiBaseUrl();
  const auto apiKey = readEnv("API_KEY");
  relayHttp({.method = "GET",
             .url = base + "/models",
             .body = std::nullopt,
             .apiKey = apiKey ? std::string(*apiKey) : std::string(),
             .maxLineBytes = kMaxListLineBytes});
}
