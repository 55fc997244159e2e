// Local stand-in for OpenAI-compatible chat-completion endpoints, used by the
// tests. The path in front of /v1/chat/completions picks a scenario, so a
// single server can play a healthy stream, a broken proxy, a peer that hangs
// or cuts the connection, and so on; a path that starts with a provider
// family's name plays that provider (model list, stream quirks, refusals and
// error bodies, see "provider families" below).
//
// Build: g++ -std=c++20 -O2 -Wall -Wextra -Werror stream_server.cpp -lz -pthread
// Usage: stream_server [--port N] [--answer TEXT] [--chunk-delay-ms N] [--record DIR] [--script FILE]
//
// --record DIR keeps the body of every request that has one as DIR/request-N
// (N counting from 1 in the order the requests were read), so that a test
// can see what a client sent, such as the prompt. A file appears whole: it is
// written under another name first.
//
// --script FILE plays a scripted model on the plain chat path: its answer
// depends on what the request asks. One rule a line, fields split by a tab:
//
//   MARKER <tab> NEEDLE <tab> RIGHT [<tab> WRONG...]
//
// A request whose messages hold MARKER (the first rule that matches wins) is
// answered RIGHT once they also hold NEEDLE (the database's error text a
// repair carries); until then with the WRONG answers one after the other,
// the last one again once they are used up. Without WRONG answers, RIGHT at
// once; with an empty NEEDLE, never RIGHT. "\n" in a field is a line break,
// "\t" a tab. Empty lines and lines starting with # are skipped. A request
// no rule matches gets --answer.
//
// Binds 127.0.0.1 only, prints the bound port on stdout (tests start it with
// port 0 and read the real one back) and serves until SIGTERM or SIGINT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Options {
  int port = 0;
  std::string answer = "SELECT 1;";
  int chunk_delay_ms = 0;
  std::string record_dir;  // empty: nothing is recorded
  std::string script_file;  // empty: every chat gets `answer`
};

Options g_opts;

// Socket failure or client gone: the connection thread just closes.
struct ConnectionClosed {};
// Unparseable request: answered with 400, then closed.
struct BadRequest {};

constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxHeaders = 256;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

// ---------------------------------------------------------------- helpers

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool icontains(std::string_view hay, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whole string must be a number; "12abc" or "" is not.
std::optional<uint64_t> parse_uint(std::string_view s, int base = 10) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void write_all(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ConnectionClosed{};
    }
    p += n;
    len -= size_t(n);
  }
}

void write_all(int fd, std::string_view s) {
  write_all(fd, s.data(), s.size());
}

void pace() {
  if (g_opts.chunk_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_opts.chunk_delay_ms));
}

// ---------------------------------------------------------------- reading

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // One line without its LF, and without a CR right before it.
  std::string line() {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string s = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (!s.empty() && s.back() == '\r') s.pop_back();
        return s;
      }
      if (buf_.size() - pos_ > kMaxLine) throw BadRequest{};
      fill();
    }
  }

  std::string exact(size_t n) {
    while (buf_.size() - pos_ < n) fill();
    std::string s = buf_.substr(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  void fill() {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    char tmp[16384];
    for (;;) {
      ssize_t n = ::read(fd_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw ConnectionClosed{};
      buf_.append(tmp, size_t(n));
      return;
    }
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

struct Request {
  std::string method;
  std::string target;  // exactly as received
  std::string origin;  // target with any scheme and authority removed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (iequals(n, name)) return &v;
    return nullptr;
  }
};

// Proxies get absolute-form targets; route them like the origin-form ones.
std::string origin_form(const std::string& target) {
  if (target.empty() || target[0] == '/') return target;
  size_t scheme = target.find("://");
  if (scheme == std::string::npos) return target;
  size_t rest = target.find_first_of("/?#", scheme + 3);
  if (rest == std::string::npos) return "/";
  if (target[rest] != '/') return "/" + target.substr(rest);
  return target.substr(rest);
}

void parse_request_line(const std::string& line, Request& r) {
  size_t a = line.find(' ');
  size_t b = line.rfind(' ');
  if (a == std::string::npos || a == b) throw BadRequest{};
  r.method = line.substr(0, a);
  r.target = line.substr(a + 1, b - a - 1);
  if (r.method.empty() || r.target.empty() || line.compare(b + 1, 5, "HTTP/") != 0) throw BadRequest{};
  r.origin = origin_form(r.target);
}

void read_headers(Reader& in, Request& r) {
  for (std::string line = in.line(); !line.empty(); line = in.line()) {
    if (line[0] == ' ' || line[0] == '\t') {  // obsolete folding: continue last value
      if (r.headers.empty()) throw BadRequest{};
      r.headers.back().second += " " + std::string(trim(line));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 || r.headers.size() >= kMaxHeaders) throw BadRequest{};
    r.headers.emplace_back(line.substr(0, colon), std::string(trim(std::string_view(line).substr(colon + 1))));
  }
}

std::string read_chunked_body(Reader& in) {
  std::string body;
  for (;;) {
    std::string size_line = in.line();
    auto size = parse_uint(trim(std::string_view(size_line).substr(0, size_line.find(';'))), 16);
    if (!size || *size > kMaxBody - body.size()) throw BadRequest{};
    if (*size == 0) break;
    body += in.exact(size_t(*size));
    if (!in.line().empty()) throw BadRequest{};
  }
  while (!in.line().empty()) {  // trailer fields, unused
  }
  return body;
}

Request read_request(Reader& in, int fd) {
  Request r;
  std::string first = in.line();
  while (first.empty()) first = in.line();  // stray CRLF before a request is allowed
  parse_request_line(first, r);
  read_headers(in, r);

  const std::string* te = r.header("Transfer-Encoding");
  const std::string* cl = r.header("Content-Length");
  const std::string* expect = r.header("Expect");
  bool chunked = te && icontains(*te, "chunked");
  std::optional<uint64_t> length = cl ? parse_uint(*cl) : uint64_t(0);
  if (!chunked && (!length || *length > kMaxBody)) throw BadRequest{};

  // Clients that ask hold the body back until told to go on.
  if (expect && iequals(*expect, "100-continue")) write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");

  r.body = chunked ? read_chunked_body(in) : in.exact(size_t(*length));
  return r;
}

// ---------------------------------------------------------------- writing

const char* reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// `extra` is zero or more complete "Name: value\r\n" lines.
void send_head(int fd, int code, std::string_view content_type, std::string_view extra) {
  std::string h = "HTTP/1.1 " + std::to_string(code) + " " + reason(code) + "\r\n";
  if (!content_type.empty()) h += "Content-Type: " + std::string(content_type) + "\r\n";
  h += extra;
  h += "Connection: close\r\n\r\n";
  write_all(fd, h);
}

void send_fixed(int fd, int code, std::string_view content_type, std::string_view body, std::string_view extra = {}) {
  std::string h = "Content-Length: " + std::to_string(body.size()) + "\r\n";
  h += extra;
  send_head(fd, code, content_type, h);
  write_all(fd, body);
}

void start_chunked(int fd, int code, std::string_view content_type) {
  send_head(fd, code, content_type, "Transfer-Encoding: chunked\r\n");
}

void send_chunk(int fd, std::string_view data) {
  if (data.empty()) return;  // a zero-size chunk would end the body
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  if (data.size() <= 4096) {
    // One write per small chunk, so with TCP_NODELAY each goes out on its own.
    std::string c(size, size_t(n));
    c += data;
    c += "\r\n";
    write_all(fd, c);
  } else {
    write_all(fd, size, size_t(n));
    write_all(fd, data);
    write_all(fd, "\r\n");
  }
}

void end_chunked(int fd) {
  write_all(fd, "0\r\n\r\n");
}

// ---------------------------------------------------------------- chat stream

std::string json_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += char(c);
        }
    }
  }
  return out;
}

// Raw (still escaped) value of the first "model": "..." in the body; good
// enough for the flat request bodies the tests send.
std::optional<std::string> find_model(std::string_view body) {
  for (size_t at = body.find("\"model\""); at != std::string_view::npos; at = body.find("\"model\"", at + 1)) {
    size_t i = at + 7;
    while (i < body.size() && std::strchr(" \t\r\n", body[i])) ++i;
    if (i >= body.size() || body[i] != ':') continue;
    ++i;
    while (i < body.size() && std::strchr(" \t\r\n", body[i])) ++i;
    if (i >= body.size() || body[i] != '"') continue;
    size_t start = ++i;
    while (i < body.size() && body[i] != '"') i += (body[i] == '\\') ? 2 : 1;
    if (i >= body.size()) return std::nullopt;
    return std::string(body.substr(start, i - start));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- the scripted model

struct ScriptRule {
  std::string marker;
  std::string needle;
  std::string right;
  std::vector<std::string> wrong;
  size_t wrong_given = 0;  // wrong answers given so far
};

std::mutex g_script_mu;
std::vector<ScriptRule> g_script;

std::string unescape_field(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 1 < field.size() && (field[i + 1] == 'n' || field[i + 1] == 't')) {
      out += field[++i] == 'n' ? '\n' : '\t';
    } else {
      out += field[i];
    }
  }
  return out;
}

std::optional<std::vector<ScriptRule>> read_script(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  std::vector<ScriptRule> rules;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    for (size_t from = 0;;) {
      const size_t tab = line.find('\t', from);
      fields.push_back(unescape_field(line.substr(from, tab == std::string_view::npos ? line.npos : tab - from)));
      if (tab == std::string_view::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 3 || fields[0].empty()) return std::nullopt;
    rules.push_back({fields[0], fields[1], fields[2], {fields.begin() + 3, fields.end()}});
  }
  return rules;
}

// The request body with JSON's string escapes undone (\uXXXX to UTF-8), so
// that a marker or an error text is found as the model would read it.
std::string unescaped_body(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 >= body.size()) {
      out += body[i];
      continue;
    }
    const char c = body[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        const auto code = i + 4 < body.size() ? parse_uint(body.substr(i + 1, 4), 16) : std::nullopt;
        if (!code) {
          out += "\\u";
          break;
        }
        i += 4;
        const auto v = static_cast<uint32_t>(*code);
        if (v < 0x80) {
          out += char(v);
        } else if (v < 0x800) {
          out += char(0xC0 | (v >> 6));
          out += char(0x80 | (v & 0x3F));
        } else {
          out += char(0xE0 | (v >> 12));
          out += char(0x80 | ((v >> 6) & 0x3F));
          out += char(0x80 | (v & 0x3F));
        }
        break;
      }
      default: out += c;  // \" \\ \/
    }
  }
  return out;
}

// The scripted answer to a request, if a rule takes it.
std::optional<std::string> scripted_answer(std::string_view body) {
  const std::string asked = unescaped_body(body);
  std::lock_guard lock(g_script_mu);
  for (ScriptRule& rule : g_script) {
    if (asked.find(rule.marker) == std::string::npos) continue;
    const bool repaired = !rule.needle.empty() && asked.find(rule.needle) != std::string::npos;
    if (repaired || rule.wrong.empty()) return rule.right;
    const size_t at = std::min(rule.wrong_given, rule.wrong.size() - 1);
    ++rule.wrong_given;
    return rule.wrong[at];
  }
  return std::nullopt;
}

// A few bytes at a time, never splitting a UTF-8 sequence across events.
size_t piece_length(std::string_view s, size_t from) {
  size_t end = std::min(s.size(), from + 4);
  while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  return end - from;
}

std::string chat_event(const std::string& model, std::string_view delta, std::string_view finish) {
  return "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\","
         "\"created\":1700000000,\"model\":\"" +
         model + "\",\"choices\":[{\"index\":0,\"delta\":" + std::string(delta) +
         ",\"finish_reason\":" + std::string(finish) + "}]}\n\n";
}

// ---------------------------------------------------------------- scenarios

struct Ctx {
  int fd;
  const Request& req;
  std::string_view name;  // full scenario name, for the 404 text
  uint64_t n;             // numeric argument of "long/N" and friends
};

void not_found(const Ctx& c) {
  send_fixed(c.fd, 404, "text/plain", "no such scenario: " + std::string(c.name) + "\n");
}

void chat(const Ctx& c) {
  std::string model = find_model(c.req.body).value_or("test-model");
  const std::string answer = scripted_answer(c.req.body).value_or(g_opts.answer);
  start_chunked(c.fd, 200, "text/event-stream");
  for (size_t i = 0; i < answer.size();) {
    if (i > 0) pace();
    size_t len = piece_length(answer, i);
    std::string delta = "{\"content\":\"" + json_escape(answer.substr(i, len)) + "\"}";
    send_chunk(c.fd, chat_event(model, delta, "null"));
    i += len;
  }
  pace();
  send_chunk(c.fd, chat_event(model, "{}", "\"stop\""));
  send_chunk(c.fd, "data: [DONE]\n\n");
  end_chunked(c.fd);
}

void echo(const Ctx& c) {
  const Request& r = c.req;
  std::string out = "method: " + r.method + "\ntarget: " + r.target + "\n";
  for (const auto& [name, value] : r.headers) out += "header: " + name + ": " + value + "\n";
  out += "body-length: " + std::to_string(r.body.size()) + "\n";
  out += "body: " + r.body + "\n";
  send_fixed(c.fd, 200, "text/plain", out);
}

// Cut right after every CR, so each CRLF pair straddles a chunk boundary.
void crlf(const Ctx& c) {
  std::string_view body = "data: one\r\n\r\ndata: two\r\n\r\ndata: [DONE]\r\n\r\n";
  start_chunked(c.fd, 200, "text/event-stream");
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\r') continue;
    send_chunk(c.fd, body.substr(start, i + 1 - start));
    start = i + 1;
    pace();
  }
  send_chunk(c.fd, body.substr(start));
  end_chunked(c.fd);
}

void unauthorized(const Ctx& c) {
  send_fixed(c.fd, 401, "application/json",
             "{\n"
             "    \"error\": {\n"
             "        \"message\": \"Incorrect API key provided: sk-test. You can find your "
             "API key at the provider's site.\",\n"
             "        \"type\": \"invalid_request_error\",\n"
             "        \"param\": null,\n"
             "        \"code\": \"invalid_api_key\"\n"
             "    }\n"
             "}\n");
}

// The long line goes out in a few pieces so a reader has to join them;
// pieces are capped so a huge N never needs a huge buffer.
void long_line(const Ctx& c) {
  start_chunked(c.fd, 200, "text/plain");
  send_chunk(c.fd, "first\n");
  uint64_t piece = std::min<uint64_t>(16384, std::max<uint64_t>(1, (c.n + 3) / 4));
  const std::string xs(size_t(piece), 'x');
  for (uint64_t left = c.n; left > 0;) {
    uint64_t len = std::min(left, piece);
    pace();
    send_chunk(c.fd, std::string_view(xs).substr(0, size_t(len)));
    left -= len;
  }
  send_chunk(c.fd, "\nafter\n");
  end_chunked(c.fd);
}

// Compresses `parts` into one gzip member and returns it together with the
// offset at which each part's deflate data starts (each part but the last is
// ended with a full flush, so every part begins a fresh, byte-aligned block).
std::pair<std::string, std::vector<size_t>> gzip_parts(const std::vector<std::string_view>& parts) {
  z_stream zs{};
  // windowBits 31 = deflate with a gzip header and trailer, as Content-Encoding wants.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw ConnectionClosed{};
  size_t total = 0;
  for (auto p : parts) total += p.size();
  std::string out(deflateBound(&zs, uLong(total)) + 16 * parts.size(), '\0');
  std::vector<size_t> starts;
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  int rc = Z_OK;
  for (size_t i = 0; i < parts.size(); ++i) {
    starts.push_back(zs.total_out);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(parts[i].data()));
    zs.avail_in = uInt(parts[i].size());
    rc = deflate(&zs, i + 1 == parts.size() ? Z_FINISH : Z_FULL_FLUSH);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw ConnectionClosed{};
  return {out, starts};
}

constexpr std::string_view kZippedOne = "data: zipped one\n\n";
constexpr std::string_view kZippedRest = "data: zipped two\n\ndata: [DONE]\n\n";

void gzip_ok(const Ctx& c) {
  send_fixed(c.fd, 200, "text/event-stream", gzip_parts({kZippedOne, kZippedRest}).first, "Content-Encoding: gzip\r\n");
}

// The first event decodes, then the second block claims the reserved block
// type (BTYPE 11), so every inflater fails right there rather than emitting
// garbage until the trailer's CRC check.
void gzip_bad(const Ctx& c) {
  auto [z, starts] = gzip_parts({kZippedOne, kZippedRest});
  z[starts[1]] = char(z[starts[1]] | 0x06);
  send_fixed(c.fd, 200, "text/event-stream", z, "Content-Encoding: gzip\r\n");
}

void redirect(const Ctx& c) {
  if (c.n < 300 || c.n > 399) return not_found(c);
  send_fixed(c.fd, int(c.n), "", "", "Location: /echo/v1/chat/completions\r\n");
}

void redirect_loop(const Ctx& c) {
  send_fixed(c.fd, 302, "", "", "Location: " + c.req.origin + "\r\n");
}

void status(const Ctx& c) {
  if (c.n < 200 || c.n > 599) return not_found(c);
  int code = int(c.n);
  if (code == 204 || code == 304) return send_head(c.fd, code, "", "");  // may not carry a body
  send_fixed(c.fd, code, "text/plain", "status " + std::to_string(code) + "\n");
}

void cut(const Ctx& c) {
  start_chunked(c.fd, 200, "text/event-stream");
  send_chunk(c.fd, "data: before cut 1\n\n");
  pace();
  send_chunk(c.fd, "data: before cut 2\n\n");
  ::shutdown(c.fd, SHUT_RDWR);  // no terminating chunk; the caller closes
}

// Stay silent until the client gives up; blocking in read means a client
// disconnect (or server shutdown) ends this thread.
void hang(const Ctx& c) {
  start_chunked(c.fd, 200, "text/event-stream");
  send_chunk(c.fd, "data: first\n\n");
  char tmp[4096];
  for (;;) {
    ssize_t n = ::read(c.fd, tmp, sizeof tmp);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

void nofinal(const Ctx& c) {
  send_fixed(c.fd, 200, "text/plain", "one\r\ntwo\nlast\r");
}

void nofinal_plain(const Ctx& c) {
  send_fixed(c.fd, 200, "text/plain", "one\nlast");
}

void empty(const Ctx& c) {
  send_fixed(c.fd, 200, "text/event-stream", "");
}

// One event line of exactly `len` bytes ending in "\n": 20 is the natural
// size, longer is padded inside the braces, shorter is cut off.
void append_bulk_line(std::string& buf, uint64_t i, uint64_t len) {
  char line[32];
  std::snprintf(line, sizeof line, "data: {\"i\":%07u}", unsigned(i % 10000000));  // 19 bytes
  if (len >= 20) {
    buf.append(line, 18);
    buf.append(size_t(len - 20), ' ');
    buf += "}\n";
  } else {
    buf.append(line, size_t(len - 1));
    buf += '\n';
  }
}

// Streams from one reused 64 KiB buffer: the relay under test is what gets
// measured, so this side must stay cheap and never hold the whole body.
void bulk(const Ctx& c) {
  constexpr size_t kBuf = 64 * 1024;
  constexpr uint64_t kLine = 20;
  std::string buf;
  buf.reserve(kBuf);
  start_chunked(c.fd, 200, "text/event-stream");
  uint64_t line_no = 1;
  for (uint64_t left = c.n; left > 0;) {
    buf.clear();
    while (left > 0 && buf.size() + 2 * kLine <= kBuf) {
      // The last line soaks up whatever is left (20..39 bytes) so the
      // body is exactly N bytes and still ends with a newline.
      uint64_t len = left >= 2 * kLine ? kLine : left;
      append_bulk_line(buf, line_no++, len);
      left -= len;
    }
    send_chunk(c.fd, buf);
  }
  end_chunked(c.fd);
}

// ---------------------------------------------------------------- provider families
//
// "/<family>/.../models" and "/<family>/.../chat/completions" play one kind of
// provider as its public documentation describes it. The model named in the
// request picks the quirks of the stream.
//
// Stream format: https://html.spec.whatwg.org/multipage/server-sent-events.html
// OpenAI: https://platform.openai.com/docs/api-reference/models/list,
//   https://platform.openai.com/docs/api-reference/chat-streaming,
//   https://platform.openai.com/docs/guides/error-codes (and its reasoning
//   models' refusals of max_tokens and of sampling parameters:
//   https://platform.openai.com/docs/guides/reasoning)
// Ollama: https://github.com/ollama/ollama/blob/main/docs/openai.md
// LM Studio: https://lmstudio.ai/docs/app/api/endpoints/openai
// llama.cpp server (key errors): https://github.com/ggml-org/llama.cpp/blob/master/tools/server/README.md
// OpenRouter (": OPENROUTER PROCESSING" comments, errors inside the stream):
//   https://openrouter.ai/docs/api-reference/streaming
// Azure OpenAI (a first chunk with empty choices carrying prompt_filter_results):
//   https://learn.microsoft.com/en-us/azure/ai-foundry/openai/concepts/content-filter
// DeepSeek (reasoning_content deltas): https://api-docs.deepseek.com/guides/reasoning_model

enum Quirk : unsigned {
  kRefusesMaxTokens = 1u << 0,    // 400 unsupported_parameter, as OpenAI's reasoning models
  kRefusesTemperature = 1u << 1,  // 400 unsupported_value
  kComments = 1u << 2,            // ": OPENROUTER PROCESSING" first, ": keep-alive" between events
  kEmptyChoices = 1u << 3,        // Azure's prompt-filter chunk first, a usage chunk last
  kNullContent = 1u << 4,         // the role chunk carries "content": null
  kReasoning = 1u << 5,           // reasoning_content deltas before the answer
  kSseFields = 1u << 6,           // event:, id: and retry: lines
  kCrlf = 1u << 7,                // lines end in CR LF
  kCut = 1u << 8,                 // half the answer, then finish_reason "length"
  kStreamError = 1u << 9,         // two pieces, then an error object as a data line
  kSlow = 1u << 10,               // 300 ms between pieces
  kSilent = 1u << 11,             // one piece, then nothing while the connection stays open
  kTimed = 1u << 12,              // the answer in 50 pieces 40 ms apart, each send time on stdout
};

struct ModelSpec {
  std::string_view id;
  long created;
  unsigned quirks;
};

struct Family {
  std::string_view name;
  std::string_view key;  // the one key accepted; empty: any key or none
  std::vector<ModelSpec> models;
};

const std::vector<Family>& families() {
  static const std::vector<Family> all = {
      {"openai",
       "sk-good-key",
       {{"gpt-4o", 1715367049, 0},
        {"gpt-5", 1754425777, kRefusesMaxTokens | kRefusesTemperature},
        {"o3-mini", 1737146383, kRefusesMaxTokens | kRefusesTemperature | kEmptyChoices},
        {"text-embedding-3-small", 1705948997, 0},
        {"whisper-1", 1677532384, 0},
        {"dall-e-3", 1698785189, 0},
        {"tts-1", 1681940951, 0},
        {"omni-moderation-latest", 1731689265, 0},
        {"gpt-4o-realtime-preview", 1727659998, 0}}},
      {"compat",
       "compat-key",
       {{"strict-reasoner", 0,
         kRefusesMaxTokens | kRefusesTemperature | kComments | kEmptyChoices | kNullContent | kReasoning | kSseFields |
             kCrlf},
        {"slow-coder", 0, kSlow | kComments},
        {"cut-coder", 0, kCut},
        {"failing-coder", 0, kStreamError | kComments},
        {"silent-coder", 0, kSilent},
        {"timed-coder", 0, kTimed}}},
      {"ollama", "", {{"llama3.2:latest", 1733000000, 0}}},
      {"ollama-empty", "", {}},
      {"lmstudio", "", {{"qwen2.5-coder-7b-instruct", 0, 0}}},
  };
  return all;
}

const Family* family_named(std::string_view name) {
  for (const Family& f : families())
    if (f.name == name) return &f;
  return nullptr;
}

std::string bearer_key(const Request& r) {
  const std::string* auth = r.header("Authorization");
  if (!auth || !auth->starts_with("Bearer ")) return {};
  return auth->substr(7);
}

// OpenAI shows the first and last few characters of a wrong key.
std::string masked_key(const std::string& key) {
  if (key.size() <= 8) return key;
  return key.substr(0, 6) + "***" + key.substr(key.size() - 3);
}

std::string openai_error(std::string_view message, std::string_view type, std::string_view param,
                         std::string_view code) {
  auto quoted = [](std::string_view v) { return v.empty() ? std::string("null") : "\"" + json_escape(v) + "\""; };
  return "{\n  \"error\": {\n    \"message\": \"" + json_escape(message) + "\",\n    \"type\": \"" +
         std::string(type) + "\",\n    \"param\": " + quoted(param) + ",\n    \"code\": " + quoted(code) +
         "\n  }\n}\n";
}

void family_wrong_key(int fd, const Family& f, const std::string& key) {
  if (f.name == "openai") {
    send_fixed(fd, 401, "application/json",
               openai_error("Incorrect API key provided: " + masked_key(key) +
                                ". You can find your API key at https://platform.openai.com/account/api-keys.",
                            "invalid_request_error", "", "invalid_api_key"));
  } else {
    send_fixed(fd, 401, "application/json",
               "{\"error\":{\"code\":401,\"message\":\"Invalid API Key\",\"type\":\"authentication_error\"}}");
  }
}

void family_models(int fd, const Family& f) {
  std::string body = "{\"object\":\"list\",\"data\":[";
  for (size_t i = 0; i < f.models.size(); ++i) {
    const ModelSpec& m = f.models[i];
    if (i > 0) body += ",";
    body += "{\"id\":\"" + json_escape(m.id) + "\",\"object\":\"model\",\"created\":" + std::to_string(m.created) +
            ",\"owned_by\":\"" + std::string(f.name) + "\"}";
  }
  body += "]}";
  send_fixed(fd, 200, "application/json", body);
}

bool has_key(std::string_view body, std::string_view key) {
  return body.find("\"" + std::string(key) + "\"") != std::string_view::npos;
}

std::string delta_event(const std::string& model, std::string_view delta, std::string_view finish,
                        std::string_view eol) {
  std::string e = chat_event(model, delta, finish);
  if (eol == "\n") return e;
  std::string out;
  for (char c : e) {
    if (c == '\n') out += eol;
    else out += c;
  }
  return out;
}

void family_chat(const Ctx& c, const Family& f) {
  const std::string model = find_model(c.req.body).value_or("");
  const ModelSpec* spec = nullptr;
  for (const ModelSpec& m : f.models)
    if (m.id == model) spec = &m;
  if (!spec) {
    if (f.name == "openai") {
      return send_fixed(c.fd, 404, "application/json",
                        openai_error("The model `" + model + "` does not exist or you do not have access to it.",
                                     "invalid_request_error", "", "model_not_found"));
    }
    return send_fixed(c.fd, 404, "application/json",
                      "{\"error\":{\"message\":\"model \\\"" + json_escape(model) +
                          "\\\" not found, try pulling it first\",\"type\":\"api_error\",\"param\":null,\"code\":null}}");
  }
  const unsigned q = spec->quirks;
  const std::string_view body = c.req.body;
  if ((q & kRefusesMaxTokens) && has_key(body, "max_tokens")) {
    return send_fixed(c.fd, 400, "application/json",
                      openai_error("Unsupported parameter: 'max_tokens' is not supported with this model. Use "
                                   "'max_completion_tokens' instead.",
                                   "invalid_request_error", "max_tokens", "unsupported_parameter"));
  }
  if ((q & kRefusesTemperature) && has_key(body, "temperature")) {
    return send_fixed(c.fd, 400, "application/json",
                      openai_error("Unsupported value: 'temperature' does not support 0 with this model. Only the "
                                   "default (1) value is supported.",
                                   "invalid_request_error", "temperature", "unsupported_value"));
  }

  const std::string_view eol = (q & kCrlf) ? "\r\n" : "\n";
  auto line = [&](std::string_view text) { return std::string(text) + std::string(eol); };
  auto piece_delay = [&] {
    if (q & kSlow) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    else if (q & kTimed) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    else pace();
  };
  start_chunked(c.fd, 200, "text/event-stream");
  if (q & kComments) send_chunk(c.fd, line(": OPENROUTER PROCESSING") + line(""));
  if (q & kSseFields) send_chunk(c.fd, line("retry: 3000") + line("event: message") + line("id: 1"));
  if (q & kEmptyChoices) {
    send_chunk(c.fd, line("data: {\"id\":\"\",\"object\":\"\",\"created\":0,\"model\":\"\",\"choices\":[],"
                          "\"prompt_filter_results\":[{\"prompt_index\":0,\"content_filter_results\":{}}]}") +
                         line(""));
  }
  send_chunk(c.fd, delta_event(model, (q & kNullContent) ? "{\"role\":\"assistant\",\"content\":null}"
                                                         : "{\"role\":\"assistant\",\"content\":\"\"}",
                               "null", eol));
  if (q & kReasoning) {
    for (std::string_view thought : {"The user wants", " the customers", " by name."}) {
      send_chunk(c.fd, delta_event(model, "{\"content\":null,\"reasoning_content\":\"" + json_escape(thought) + "\"}",
                                   "null", eol));
    }
  }
  const std::string_view answer = g_opts.answer;
  std::vector<std::string_view> pieces;
  if (q & kTimed) {
    // Piece i ends at (i + 1) * length / 50, so a reader can tell which piece it holds.
    const size_t n = 50;
    for (size_t i = 0; i < n; ++i) {
      const size_t from = i * answer.size() / n, to = (i + 1) * answer.size() / n;
      pieces.push_back(answer.substr(from, to - from));
    }
  } else {
    for (size_t i = 0; i < answer.size();) {
      size_t len = piece_length(answer, i);
      pieces.push_back(answer.substr(i, len));
      i += len;
    }
  }
  const size_t sent_pieces = (q & kCut) ? pieces.size() / 2 : (q & kStreamError) ? std::min<size_t>(2, pieces.size())
                             : (q & kSilent)                  ? std::min<size_t>(1, pieces.size())
                                                              : pieces.size();
  for (size_t i = 0; i < sent_pieces; ++i) {
    if (i > 0) piece_delay();
    if ((q & kComments) && i % 3 == 2) send_chunk(c.fd, line(": keep-alive") + line(""));
    const bool last_cut = (q & kCut) && i + 1 == sent_pieces;
    std::string event = delta_event(model, "{\"content\":\"" + json_escape(pieces[i]) + "\"}",
                                    last_cut ? "\"length\"" : "null", eol) ;
    if (q & kSseFields) event = line("id: " + std::to_string(i + 2)) + event;
    send_chunk(c.fd, event);
    if (q & kTimed) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      std::printf("sent %zu %.3f\n", i, double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6);
      std::fflush(stdout);
    }
  }
  if (q & kSilent) {
    char tmp[4096];
    for (;;) {
      ssize_t n = ::read(c.fd, tmp, sizeof tmp);
      if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
  }
  if (q & kStreamError) {
    send_chunk(c.fd, line("data: {\"error\":{\"message\":\"Provider returned error\",\"code\":502}}") + line(""));
    return end_chunked(c.fd);
  }
  if (!(q & kCut)) send_chunk(c.fd, delta_event(model, "{}", "\"stop\"", eol));
  if (q & kEmptyChoices) {
    send_chunk(c.fd, line("data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
                          "\"model\":\"" + model + "\",\"choices\":[],\"usage\":{\"prompt_tokens\":9,"
                          "\"completion_tokens\":12,\"total_tokens\":21}}") + line(""));
  }
  send_chunk(c.fd, line("data: [DONE]") + line(""));
  end_chunked(c.fd);
}

// True when the request belonged to a family (and was answered).
bool dispatch_family(int fd, const Request& req) {
  std::string_view path = req.origin;
  path = path.substr(0, path.find_first_of("?#"));
  while (path.starts_with('/')) path.remove_prefix(1);
  const Family* f = family_named(path.substr(0, path.find('/')));
  if (!f) return false;
  while (path.ends_with('/')) path.remove_suffix(1);
  const Ctx c{fd, req, path, 0};
  if (!f->key.empty() && bearer_key(req) != f->key) {
    family_wrong_key(fd, *f, bearer_key(req));
  } else if (path.ends_with("/models") && req.method == "GET") {
    family_models(fd, *f);
  } else if (path.ends_with("/chat/completions") && req.method == "POST") {
    family_chat(c, *f);
  } else {
    not_found(c);
  }
  return true;
}

struct Scenario {
  std::string_view name;
  bool numeric;  // takes "/N" after the name
  void (*run)(const Ctx&);
};

constexpr Scenario kScenarios[] = {
    {"", false, chat},
    {"chat", false, chat},
    {"echo", false, echo},
    {"crlf", false, crlf},
    {"unauthorized", false, unauthorized},
    {"long", true, long_line},
    {"gzip", false, gzip_ok},
    {"badgzip", false, gzip_bad},
    {"redirect", true, redirect},
    {"redirect-loop", false, redirect_loop},
    {"status", true, status},
    {"cut", false, cut},
    {"hang", false, hang},
    {"nofinal", false, nofinal},
    {"nofinal-plain", false, nofinal_plain},
    {"empty", false, empty},
    {"bulk", true, bulk},
};

std::string scenario_name(const std::string& origin) {
  std::string_view path = origin;
  path = path.substr(0, path.find_first_of("?#"));
  for (std::string_view suffix : {"/v1/chat/completions", "/v1/models"}) {
    if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  }
  // Doubled slashes from sloppy base-URL joins still reach the scenario.
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

void dispatch(int fd, const Request& req) {
  if (dispatch_family(fd, req)) return;
  // Anywhere else the model list is that of a local server with one model
  // loaded (LM Studio: https://lmstudio.ai/docs/app/api/endpoints/openai).
  if (scenario_name(req.origin).empty() && req.method == "GET") {
    return send_fixed(fd, 200, "application/json",
                      "{\"object\":\"list\",\"data\":[{\"id\":\"stream-model\",\"object\":\"model\","
                      "\"owned_by\":\"organization_owner\"}]}");
  }
  std::string name = scenario_name(req.origin);
  std::string_view view = name;
  size_t slash = view.find('/');
  std::string_view base = view.substr(0, slash);
  std::optional<uint64_t> arg;
  if (slash != std::string_view::npos) arg = parse_uint(view.substr(slash + 1));

  // The echo answers under any path, so that a test can see where a request went.
  if (base == "echo") return echo(Ctx{fd, req, view, 0});
  for (const Scenario& s : kScenarios) {
    if (s.name != base) continue;
    bool has_arg = slash != std::string_view::npos;
    if (s.numeric != has_arg || (has_arg && !arg)) break;
    return s.run(Ctx{fd, req, view, arg.value_or(0)});
  }
  not_found(Ctx{fd, req, view, 0});
}

// ---------------------------------------------------------------- server

// Tracks open connections so a stop can unblock them (shutdown makes any
// pending read or write return) and wait until they are all gone.
class Connections {
 public:
  bool add(int fd) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    fds_.insert(fd);
    return true;
  }

  // Closing under the lock keeps the fd number from being reused while
  // stop() might still shut it down.
  void remove_and_close(int fd) {
    std::lock_guard lock(mu_);
    fds_.erase(fd);
    ::close(fd);
    if (fds_.empty()) idle_.notify_all();
  }

  void stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return fds_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> fds_;
  bool stopping_ = false;
};

// Never destroyed: detached threads may still be leaving it while main exits.
Connections& connections() {
  static Connections* c = new Connections;
  return *c;
}

// Writes the body to its file before the answer goes out, so a client that
// has its answer finds the file in place.
void record(const Request& req) {
  static std::atomic<unsigned> count{0};
  if (g_opts.record_dir.empty() || req.body.empty()) return;
  const std::string path = g_opts.record_dir + "/request-" + std::to_string(++count);
  const std::string partial = path + ".partial";
  if (FILE* file = std::fopen(partial.c_str(), "wb")) {
    const bool written = std::fwrite(req.body.data(), 1, req.body.size(), file) == req.body.size();
    if (std::fclose(file) == 0 && written) std::rename(partial.c_str(), path.c_str());
  }
}

void serve(int fd) {
  try {
    Reader in(fd);
    Request req;
    try {
      req = read_request(in, fd);
    } catch (const BadRequest&) {
      send_fixed(fd, 400, "text/plain", "bad request\n");
      ::shutdown(fd, SHUT_WR);
      return;
    }
    record(req);
    dispatch(fd, req);
    ::shutdown(fd, SHUT_WR);
  } catch (...) {
    // Whatever the client did, only this connection pays for it.
  }
}

int g_wake[2] = {-1, -1};

void on_stop_signal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_wake[1], &b, 1);
  errno = saved;
}

bool install_signals() {
  if (::pipe(g_wake) != 0) return false;
  ::fcntl(g_wake[1], F_SETFL, O_NONBLOCK);
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a vanished client shows up as EPIPE instead
  return true;
}

int open_listener(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  // Non-blocking so a connection reset between poll and accept cannot stall us.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  return fd;
}

int bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

void accept_one(int listener) {
  int fd = ::accept(listener, nullptr, nullptr);
  if (fd < 0) {
    // Out of descriptors: back off instead of spinning on poll.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  ::fcntl(fd, F_SETFL, 0);  // BSDs inherit O_NONBLOCK from the listener
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each chunk leaves at once
  if (!connections().add(fd)) {
    ::close(fd);
    return;
  }
  try {
    std::thread([fd] {
      serve(fd);
      connections().remove_and_close(fd);
    }).detach();
  } catch (...) {
    connections().remove_and_close(fd);
  }
}

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    std::string_view v = argv[++i];
    if (a == "--answer") {
      o.answer = v;
    } else if (a == "--port") {
      auto p = parse_uint(v);
      if (!p || *p > 65535) return false;
      o.port = int(*p);
    } else if (a == "--record") {
      o.record_dir = v;
    } else if (a == "--script") {
      o.script_file = v;
    } else if (a == "--chunk-delay-ms") {
      auto d = parse_uint(v);
      if (!d || *d > 3600 * 1000) return false;
      o.chunk_delay_ms = int(*d);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_args(argc, argv, g_opts)) {
    std::fprintf(stderr,
                 "usage: %s [--port N] [--answer TEXT] [--chunk-delay-ms N] [--record DIR] [--script FILE]\n",
                 argv[0]);
    return 2;
  }
  if (!g_opts.script_file.empty()) {
    auto rules = read_script(g_opts.script_file);
    if (!rules) {
      std::fprintf(stderr, "%s: the script cannot be read, or a line has fewer than three fields\n",
                   g_opts.script_file.c_str());
      return 2;
    }
    g_script = std::move(*rules);
  }
  if (!install_signals()) {
    std::perror("pipe");
    return 1;
  }
  int listener = open_listener(g_opts.port);
  if (listener < 0) {
    std::perror("listen on 127.0.0.1");
    return 1;
  }
  std::printf("%d\n", bound_port(listener));
  std::fflush(stdout);

  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {g_wake[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("poll");
      break;
    }
    if (p[1].revents != 0) break;
    if (p[0].revents != 0) accept_one(listener);
  }

  ::close(listener);
  connections().stop();
  return 0;
}
