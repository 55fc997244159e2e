#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "shell/json_text.h"
#include "shell/services.h"

namespace shell {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kTotalTimeoutSeconds = 120;

struct Response {
  long status = 0;
  Json headers = Json::object();
  std::string body;
};

size_t collectBody(char* data, size_t size, size_t count, void* target) {
  static_cast<Response*>(target)->body.append(data, size * count);
  return size * count;
}

size_t collectHeader(char* data, size_t size, size_t count, void* target) {
  auto* response = static_cast<Response*>(target);
  std::string_view line(data, size * count);
  // A new status line (after a 100 Continue) starts the headers afresh.
  if (line.starts_with("HTTP/")) response->headers = Json::object();
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto trim = [](std::string_view text) {
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
      return text;
    };
    std::string name(trim(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    response->headers[name] = std::string(trim(line.substr(colon + 1)));
  }
  return size * count;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Response perform(const std::string& method, const std::string& url, const Json& headers,
                 const std::optional<std::string>& body) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("cannot start an HTTP request");
  Response response;
  std::unique_ptr<curl_slist, HeaderListDeleter> list;
  bool hasContentType = false;
  for (auto& [name, value] : headers.items()) {
    if (!value.is_string()) throw ArgumentError("invalid argument: header " + name + " must be a text");
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    hasContentType = hasContentType || lower == "content-type";
    list.reset(curl_slist_append(list.release(), (name + ": " + value.get<std::string>()).c_str()));
  }
  if (body && !hasContentType) list.reset(curl_slist_append(list.release(), "Content-Type: application/json"));

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed: the target would escape the URL scope.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);
  if (body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    throw std::runtime_error(method + " " + url + ": " + (error[0] ? error : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Json responseData(const Response& response) {
  bool success = response.status >= 200 && response.status < 300;
  if (response.body.empty()) return success ? Json::object() : Json("");
  // The page could not take a body nested deeper than any message may be.
  if (!jsonNestingWithin(response.body, kMaxMessageDepth)) {
    if (success) throw std::runtime_error("the response body is nested too deep (status " + std::to_string(response.status) + ")");
    return response.body;
  }
  Json parsed = Json::parse(response.body, nullptr, false);
  if (!parsed.is_discarded()) return parsed;
  if (success) throw std::runtime_error("the response body is not JSON (status " + std::to_string(response.status) + ")");
  return response.body;
}

}  // namespace

HttpService::HttpService(const Permissions& permissions) : permissions_(permissions) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

void HttpService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation != "fetch") unknownOperation("http", operation);
  std::string method = optionalStringArg(args, "method", "GET");
  std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
  if (method.empty() || method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) {
    throw ArgumentError("invalid argument: method");
  }
  // The scope is checked on the parsed URL before anything is sent.
  auto checked = permissions_.checkUrl(stringArg(args, "url"));
  if (!checked.ok()) return reply.reject(checked.error());
  Json headers = args.value("headers", Json::object());
  if (!headers.is_object()) throw ArgumentError("invalid argument: headers must be an object");
  std::optional<std::string> body;
  if (args.contains("body") && !args["body"].is_null()) body = args["body"].dump();
  runInBackground([method, url = checked.value(), headers, body, reply] {
    try {
      Response response = perform(method, url, headers, body);
      reply.resolve({{"status", response.status}, {"headers", response.headers}, {"data", responseData(response)}});
    } catch (const std::exception& error) {
      reply.reject(error.what());
    }
  });
}

}  // namespace shell
