#pragma once

#include <cstddef>
#include <optional>
#include <string>

// One HTTP request to a model provider whose answer's body is copied to
// standard output line by line as it arrives. Both provider commands go
// through here, so all provider traffic shares one set of TLS, proxy, gzip,
// time-limit and error rules.
struct RelayRequest {
  const char* method = "POST";  // "GET" or "POST"
  std::string url;
  std::optional<std::string> body;  // POST only, sent with its length
  std::string apiKey;               // sent as a bearer key
  std::size_t maxLineBytes;
};

// Runs the request and returns after a complete relay of a successful answer.
// Every failure ends the process with the fatal line: a failure to send names
// the method and URL; a broken body is "error:" and the reason; an answer whose
// final status is 400 or above is relayed whole and then reported as
// `HTTP status <code> from <METHOD> "<url>"`. Nothing arriving for
// IDLE_TIMEOUT_SECONDS (60 unless set) counts as the server having stopped.
void relayHttp(const RelayRequest& request);

// The base URL of an OpenAI-style API: API_BASE_URL as given, without trailing
// slashes; otherwise ENDPOINT followed by "/v1", unchanged. Ends the process
// with "ENDPOINT environment variable is not set" when neither is.
std::string apiBaseUrl();
