#include "http_relay.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "env.h"
#include "fatal.h"
#include "line_splitter.h"
#include "output.h"

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kKeepAliveSeconds = 30;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr long kMaxRedirects = 10;
constexpr long kDefaultIdleSeconds = 60;
constexpr const char* kUserAgent = "corvane-sidecar/0.4.0";

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::string envOr(const char* upper, const char* lower) {
  if (auto value = readEnv(upper)) return std::string(*value);
  if (auto value = readEnv(lower)) return std::string(*value);
  return {};
}

// The URL as error texts show it: a password in it is masked.
std::string displayUrl(CURLU* url) {
  Url copy(curl_url_dup(url), curl_url_cleanup);
  char* password = nullptr;
  if (curl_url_get(copy.get(), CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
    curl_free(password);
    curl_url_set(copy.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  }
  char* text = nullptr;
  std::string shown;
  if (curl_url_get(copy.get(), CURLUPART_URL, &text, 0) == CURLUE_OK) shown = text;
  curl_free(text);
  return shown;
}

// Everything one run needs while the body streams in.
struct Relay {
  explicit Relay(std::size_t maxLineBytes) : splitter(maxLineBytes) {}
  LineSplitter splitter;
  OutputBuffer lines;
  long headStatus = 0;
  bool headLocation = false;
  bool finalHeadArrived = false;  // from here on failures are body read errors
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::optional<std::chrono::steady_clock::time_point> tcpConnectedAt;
  bool readyToSend = false;
  bool tlsTimedOut = false;
  // From the moment the request goes out, any byte either way counts as life.
  std::chrono::steady_clock::time_point lastActivity;
  std::chrono::seconds idleLimit{kDefaultIdleSeconds};
  curl_off_t lastUploaded = 0;
  bool idleTimedOut = false;
};

void writeLines(Relay& relay) {
  if (relay.lines.size() == 0) return;
  if (!writeAll(STDOUT_FILENO, relay.lines.data(), relay.lines.size())) {
    fatal(std::string("error:") + std::strerror(errno));
  }
  relay.lines.clear();
}

// Every line the piece completes is written before the callback returns: lines
// that arrive together go out in one write, none waits for later data.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
  auto& relay = *static_cast<Relay*>(context);
  relay.finalHeadArrived = true;
  relay.lastActivity = std::chrono::steady_clock::now();
  const bool fits = relay.splitter.feed(std::string_view(data, size * count), relay.lines);
  writeLines(relay);
  if (!fits) fatal("error:" + relay.splitter.overlongLineError());
  return size * count;
}

bool followedRedirect(long status, bool hasLocation) {
  return hasLocation && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

// Tells when the head of the answer that will be relayed has arrived, so that a
// later failure counts as a broken body rather than as a failed request.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* context) {
  auto& relay = *static_cast<Relay*>(context);
  relay.lastActivity = std::chrono::steady_clock::now();
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t blank = line.find(' ');
    relay.headStatus = blank == std::string_view::npos ? 0 : std::strtol(line.data() + blank + 1, nullptr, 10);
    relay.headLocation = false;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    relay.headLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    if (relay.headStatus >= 200 && !followedRedirect(relay.headStatus, relay.headLocation)) {
      relay.finalHeadArrived = true;
    }
  }
  return size * count;
}

// libcurl bounds only the whole connect phase (30 s). The TLS handshake gets
// its own, shorter limit: it starts once the TCP connection stands and ends
// when libcurl is about to send the request.
curl_socket_t onOpenSocket(void* context, curlsocktype, curl_sockaddr* address) {
  auto& relay = *static_cast<Relay*>(context);
  relay.socket = ::socket(address->family, address->socktype, address->protocol);
  relay.tcpConnectedAt.reset();
  relay.readyToSend = false;
  return relay.socket;
}

int onPrerequest(void* context, char*, char*, int, int) {
  auto& relay = *static_cast<Relay*>(context);
  relay.readyToSend = true;
  relay.lastActivity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this about once a second even while nothing moves, which is
// what lets a silent server be given up on.
int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto& relay = *static_cast<Relay*>(context);
  if (relay.readyToSend) {
    const auto now = std::chrono::steady_clock::now();
    if (uploaded != relay.lastUploaded) {
      relay.lastUploaded = uploaded;
      relay.lastActivity = now;
    }
    relay.idleTimedOut = now - relay.lastActivity > relay.idleLimit;
    return relay.idleTimedOut ? 1 : 0;
  }
  if (relay.socket == CURL_SOCKET_BAD) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (!relay.tcpConnectedAt) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(relay.socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0) relay.tcpConnectedAt = now;
    return 0;
  }
  relay.tlsTimedOut = now - *relay.tcpConnectedAt > kTlsHandshakeLimit;
  return relay.tlsTimedOut ? 1 : 0;
}

// Proxies come from the environment, as other HTTP clients take them, but
// never for the local host: local model servers run there.
void setProxy(CURL* easy, CURLU* url) {
  char* schemePart = nullptr;
  curl_url_get(url, CURLUPART_SCHEME, &schemePart, 0);
  const std::string scheme = schemePart != nullptr ? schemePart : "";
  curl_free(schemePart);
  const std::string proxy = scheme == "https" ? envOr("HTTPS_PROXY", "https_proxy") : envOr("HTTP_PROXY", "http_proxy");
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" turns off libcurl's own reading
  std::string noProxy = envOr("NO_PROXY", "no_proxy");
  if (!noProxy.empty()) noProxy += ",";
  noProxy += "localhost,127.0.0.0/8,::1";
  curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
}

void applyClientSettings(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, 0L);  // an answer may stream for as long as it takes, while it moves
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "gzip");
}

void attachRelay(CURL* handle, Relay& relay) {
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &relay);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &relay);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &relay);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &relay);
  curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, onPrerequest);
  curl_easy_setopt(handle, CURLOPT_PREREQDATA, &relay);
}


std::chrono::seconds idleLimitFromEnv() {
  const auto text = readEnv("IDLE_TIMEOUT_SECONDS");
  if (!text) return std::chrono::seconds(kDefaultIdleSeconds);
  char* end = nullptr;
  const std::string value(*text);
  const long seconds = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || seconds <= 0) fatal("IDLE_TIMEOUT_SECONDS must be a whole number of seconds");
  return std::chrono::seconds(seconds);
}

std::string idleReason(std::chrono::seconds limit) {
  return "the server stopped answering: nothing arrived for " + std::to_string(limit.count()) + " seconds";
}

}  // namespace

std::string apiBaseUrl() {
  if (auto base = readEnv("API_BASE_URL")) {
    std::string_view trimmed = *base;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    return std::string(trimmed);
  }
  const auto endpoint = readEnv("ENDPOINT");
  if (!endpoint) fatal("ENDPOINT environment variable is not set");
  return std::string(*endpoint) + "/v1";
}

void relayHttp(const RelayRequest& request) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Url url(curl_url(), curl_url_cleanup);
  // Any scheme parses here; one that is not http or https fails when sending, like an unreachable host.
  const CURLUcode parsed = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) {
    fatal("Error creating request:parse \"" + request.url + "\": " + curl_url_strerror(parsed));
  }
  if (request.apiKey.empty()) fatal("API_KEY environment variable is not set");

  const std::string authorization = "Authorization: Bearer " + request.apiKey;
  Headers headers(nullptr, curl_slist_free_all);
  for (const char* header : {authorization.c_str(), "Content-Type: application/json", "Accept:", "Expect:"}) {
    if (!request.body && std::string_view(header).starts_with("Content-Type")) continue;
    headers.reset(curl_slist_append(headers.release(), header));
  }

  Relay relay(request.maxLineBytes);
  relay.idleLimit = idleLimitFromEnv();
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  CURL* const handle = easy.get();
  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle, CURLOPT_CURLU, url.get());
  if (request.body) {
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  applyClientSettings(handle);
  setProxy(handle, url.get());
  attachRelay(handle, relay);

  const CURLcode sent = curl_easy_perform(handle);
  const std::string where = std::string(request.method) + " \"" + displayUrl(url.get()) + "\"";
  if (sent != CURLE_OK) {
    const std::string reason = relay.idleTimedOut   ? idleReason(relay.idleLimit)
                               : relay.tlsTimedOut  ? "TLS handshake timeout"
                               : *errorText         ? std::string(errorText)
                                                    : curl_easy_strerror(sent);
    if (relay.finalHeadArrived) fatal("error:" + reason);
    fatal(where + ": " + reason);
  }
  relay.splitter.finish(relay.lines);
  writeLines(relay);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // The body, already relayed, says why; the status is what only the worker saw.
  if (status >= 400) fatal("HTTP status " + std::to_string(status) + " from " + where);
}
