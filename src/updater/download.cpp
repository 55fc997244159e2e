/*
 * Fetches a URL into memory with a single blocking libcurl transfer. libcurl hands each piece of
 * the body to collect, which appends it to a Body on download's stack and stops the transfer once
 * the limit would be passed. download then turns a failure into a DownloadError or moves the bytes
 * out.
 */
#include "updater/download.h"

#include <curl/curl.h>

#include <memory>

namespace updater {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than this for that long has stalled.
constexpr long kLowSpeedBytesPerSecond = 1;
constexpr long kLowSpeedSeconds = 60;

struct Body {
  std::string bytes;
  std::size_t limit = 0;
  bool tooLong = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto& body = *static_cast<Body*>(target);
  const std::size_t length = size * count;
  if (body.bytes.size() + length > body.limit) {
    // libcurl sees only a failed write, so the flag keeps the real reason for download's message.
    body.tooLong = true;
    return 0;  // ends the transfer
  }
  body.bytes.append(data, length);
  return length;
}

}  // namespace

std::string download(const std::string& url, std::size_t limit) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw DownloadError("libcurl cannot start");
  CURL* handle = curl.get();
  Body body{{}, limit, false};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals, which would affect the whole process.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
  // Refuses at once when the server announces too long a body; collect catches lengths that were
  // not announced.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
  const CURLcode result = curl_easy_perform(handle);
  // Comes before the result check, which would report just a write error.
  if (body.tooLong) throw DownloadError(url + ": longer than " + std::to_string(limit) + " bytes");
  if (result != CURLE_OK) throw DownloadError(url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(result)));
  return std::move(body.bytes);
}

}  // namespace updater
