#include "oai.h"

#include "env.h"
#include "fatal.h"
#include "http_relay.h"
#include "line_splitter.h"

void oai() {
  const auto endpoint = readEnv("ENDPOINT");
  if (!endpoint && !readEnv("API_BASE_URL")) fatal("ENDPOINT environment variable is not set");
  // A long prompt arrives on standard input (INPUT_ON_STDIN=REQUEST_BODY).
  auto body = readInput("REQUEST_BODY");
  if (!body) fatal("REQUEST_BODY environment variable is not set");
  const auto apiKey = readEnv("API_KEY");
  relayHttp({.method = "POST",
             .url = apiBaseUrl() + "/chat/completions",
             .body = std::move(body),
             .apiKey = apiKey ? std::string(*apiKey) : std::string(),
             .maxLineBytes = LineSplitter::kMaxLineBytes});
}
