// oai against the local streaming server (tests/support/stream_server.cpp).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "sidecar.h"

using namespace testing_support;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

class Oai : public StreamServerSuite {
 protected:
  static Environment request(const std::string& endpoint, const Environment& extra = {}) {
    Environment variables{{"CMD_TO_RUN", "oai"},
                          {"ENDPOINT", endpoint},
                          {"REQUEST_BODY", R"({"model":"m","stream":true,"messages":[{"role":"user","content":"é"}]})"},
                          {"API_KEY", "sk-test"}};
    for (const auto& [name, value] : extra) variables[name] = value;
    return minimalEnvironment(variables);
  }
  static Finished relay(const std::string& endpoint, const Environment& extra = {}) {
    return run(kSidecar, request(endpoint, extra));
  }
  static void expectRelayed(const Finished& result, const std::string& out) {
    EXPECT_EQ(result.out, out);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
  }
};

// A socket listening on a free loopback port. The kernel completes TCP
// connections to it, but nobody ever answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = std::to_string(ntohs(address.sin_port));
  }
  ~SilentListener() { ::close(fd_); }
  const std::string& port() const { return port_; }

 private:
  int fd_ = -1;
  std::string port_;
};

}  // namespace

TEST_F(Oai, SendsThePostAsGiven) {
  const Finished result = relay(base_ + "/echo");
  expectRelayed(result, result.out);
  const std::string& out = result.out;
  EXPECT_TRUE(out.starts_with("method: POST\ntarget: /echo/v1/chat/completions\n")) << out;
  EXPECT_THAT(out, HasSubstr("header: Authorization: Bearer sk-test\n"));
  EXPECT_THAT(out, HasSubstr("header: Content-Type: application/json\n"));
  EXPECT_THAT(out, HasSubstr("header: Accept-Encoding: gzip\n"));
  EXPECT_THAT(out, HasSubstr("header: User-Agent: "));
  EXPECT_THAT(out, HasSubstr("header: Content-Length: 71\n"));
  EXPECT_THAT(out, Not(HasSubstr("Transfer-Encoding")));
  EXPECT_THAT(out, Not(HasSubstr("header: Expect")));
  EXPECT_TRUE(
      out.ends_with("body-length: 71\nbody: "
                    "{\"model\":\"m\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"é\"}]}\n"))
      << out;
}

// A body too long for one environment variable arrives on standard input.
TEST_F(Oai, BodyNamedByInputOnStdinIsReadFromStandardInput) {
  // Short lines, so that the echo of the body stays within the relay's line limit.
  std::string body = R"({"model":"m","pad":[)";
  for (int i = 0; i < 100000; ++i) body += "1,\n";
  body += "1]}";
  const std::filesystem::path input = std::filesystem::temp_directory_path() / ("oai-test-body-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream file(input, std::ios::binary);
    file << body;
  }
  Environment variables = request(base_ + "/echo", {{"INPUT_ON_STDIN", "REQUEST_BODY"}});
  variables.erase("REQUEST_BODY");
  const Finished result = run(kSidecar, variables, {}, input);
  std::filesystem::remove(input);
  expectRelayed(result, result.out);
  EXPECT_THAT(result.out, HasSubstr("body-length: " + std::to_string(body.size()) + "\n"));
  EXPECT_THAT(result.out, HasSubstr("header: Content-Length: " + std::to_string(body.size()) + "\n"));
  EXPECT_TRUE(result.out.ends_with("body: " + body + "\n"));

  // An empty standard input is a body that is not set, whatever the environment holds.
  expectFatal(run(kSidecar, request(base_ + "/echo", {{"INPUT_ON_STDIN", "REQUEST_BODY"}})),
              "REQUEST_BODY environment variable is not set");
}

TEST_F(Oai, EndpointIsJoinedWithoutChanges) {
  EXPECT_TRUE(relay(base_ + "/echo/").out.starts_with("method: POST\ntarget: /echo//v1/chat/completions\n"));
  const Finished plain = relay(base_);
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_TRUE(plain.out.starts_with("data: {")) << plain.out;
  EXPECT_TRUE(plain.out.ends_with("\ndata: [DONE]\n\n")) << plain.out;
}

TEST_F(Oai, BodiesAreRelayedLineByLine) {
  struct Case {
    std::string scenario, out;
  } cases[] = {
      {"crlf", "data: one\n\ndata: two\n\ndata: [DONE]\n\n"},
      {"gzip", "data: zipped one\n\ndata: zipped two\n\ndata: [DONE]\n\n"},
      {"nofinal", "one\ntwo\nlast\n"},
      {"nofinal-plain", "one\nlast\n"},
      {"empty", ""},
      {"long/65535", "first\n" + std::string(65535, 'x') + "\nafter\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    expectRelayed(relay(base_ + "/" + c.scenario), c.out);
  }
}

// The body says why; only the worker saw the status, so it ends with it.
TEST_F(Oai, ErrorAnswersAreRelayedThenReportedWithTheirStatus) {
  struct Case {
    std::string scenario, out, status;
  } cases[] = {
      {"status/500", "status 500\n", "500"},
      {"status/404", "status 404\n", "404"},
      {"unauthorized",
       "{\n    \"error\": {\n        \"message\": \"Incorrect API key provided: sk-test. You can find your API key at "
       "the provider's site.\",\n        \"type\": \"invalid_request_error\",\n        \"param\": null,\n"
       "        \"code\": \"invalid_api_key\"\n    }\n}\n",
       "401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    expectFatal(relay(base_ + "/" + c.scenario),
                "HTTP status " + c.status + " from POST \"" + base_ + "/" + c.scenario + "/v1/chat/completions\"", c.out);
  }
  // A status below 400 is an answer like any other.
  expectRelayed(relay(base_ + "/status/202"), "status 202\n");
}

// API_BASE_URL is the base as a server documents it: "/chat/completions" goes
// after it, with or without its trailing slash.
TEST_F(Oai, ApiBaseUrlTakesThePathAsDocumented) {
  for (const std::string base : {"/echo/api/v1", "/echo/api/v1/", "/echo/v1beta/openai//"}) {
    SCOPED_TRACE(base);
    std::string path = base;
    while (path.ends_with('/')) path.pop_back();
    const Finished result = relay("", {{"API_BASE_URL", base_ + base}});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("method: POST\ntarget: " + path + "/chat/completions\n")) << result.out;
  }
}

TEST_F(Oai, RedirectsAreFollowed) {
  for (const char* code : {"307", "308"}) {
    const Finished result = relay(base_ + "/redirect/" + code);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.starts_with("method: POST\ntarget: /echo/v1/chat/completions\n")) << result.out;
    EXPECT_THAT(result.out, HasSubstr("body-length: 71\n"));
  }
  expectFatal(relay(base_ + "/redirect-loop"),
              "POST \"" + base_ + "/redirect-loop/v1/chat/completions\": Maximum (10) redirects followed");
}

TEST_F(Oai, BrokenBodiesEndWithTheReadersError) {
  struct Case {
    std::string scenario, out, message;
  } cases[] = {
      {"long/65536", "first\n", "error:line longer than 65535 bytes"},
      {"cut", "data: before cut 1\n\ndata: before cut 2\n\n",
       "error:transfer closed with outstanding read data remaining"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    expectFatal(relay(base_ + "/" + c.scenario), c.message, c.out);
  }
  const Finished damaged = relay(base_ + "/badgzip");
  EXPECT_EQ(damaged.exitCode, 1);
  EXPECT_THAT(fatalMessage(damaged), StartsWith("error:"));
}

TEST_F(Oai, FailuresBeforeTheAnswerNameMethodAndUrl) {
  const Finished refused = relay("http://127.0.0.1:1");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(fatalMessage(refused), StartsWith("POST \"http://127.0.0.1:1/v1/chat/completions\": "));
  EXPECT_THAT(fatalMessage(refused), HasSubstr("Couldn't connect to server"));

  // Not http or https: a failure to send, not a URL that does not parse.
  const Finished scheme = relay("ftp://127.0.0.1:1");
  EXPECT_EQ(scheme.exitCode, 1);
  EXPECT_THAT(fatalMessage(scheme), StartsWith("POST \"ftp://127.0.0.1:1/v1/chat/completions\": "));

  // A password in the URL is not written to the log.
  const Finished secret = relay("http://user:hunter2@127.0.0.1:1");
  EXPECT_EQ(secret.exitCode, 1);
  EXPECT_THAT(fatalMessage(secret), AllOf(StartsWith("POST \"http://user:xxxxx@127.0.0.1:1/v1/chat/completions\": "),
                                          Not(HasSubstr("hunter2"))));
}

TEST_F(Oai, ProxiesFromTheEnvironmentButNeverForTheLocalHost) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(variable);
    // A proxy that does not answer would fail these if it were used.
    const std::string port = base_.substr(base_.rfind(':'));
    expectRelayed(relay(base_ + "/nofinal-plain", {{variable, "http://127.0.0.1:1"}}), "one\nlast\n");
    expectRelayed(relay("http://localhost" + port + "/nofinal-plain", {{variable, "http://127.0.0.1:1"}}),
                  "one\nlast\n");
    // Any other host goes through the proxy: the stream server plays it here.
    const Finished proxied = relay("http://model.invalid/echo", {{variable, base_}});
    EXPECT_EQ(proxied.exitCode, 0) << proxied.err;
    EXPECT_TRUE(proxied.out.starts_with("method: POST\ntarget: http://model.invalid/echo/v1/chat/completions\n"))
        << proxied.out;
  }
}

TEST_F(Oai, EachLineIsWrittenAsSoonAsItArrives) {
  // The server sends one event and then holds the connection open: the line
  // must reach us while the worker still waits.
  ChildProcess worker(kSidecar, {}, request(base_ + "/hang"));
  EXPECT_EQ(worker.readLine(10s), "data: first");
  EXPECT_EQ(worker.readLine(10s), "");
  EXPECT_EQ(worker.readLine(1500ms), std::nullopt);
  EXPECT_TRUE(worker.running());
  worker.kill(SIGTERM);
  EXPECT_EQ(worker.finish().signal, SIGTERM);
}

TEST_F(Oai, ServerCertificatesAreVerified) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("oai-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string key = folder / "key.pem", certificate = folder / "cert.pem";
  ASSERT_EQ(run("/usr/bin/openssl", minimalEnvironment(),
                {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate, "-days", "1",
                 "-subj", "/CN=127.0.0.1"})
                .exitCode,
            0);
  const std::string port = SilentListener().port();  // a free port for the TLS server
  ChildProcess tlsServer("/usr/bin/openssl",
                         {"s_server", "-accept", "127.0.0.1:" + port, "-cert", certificate, "-key", key, "-www"},
                         minimalEnvironment());
  ASSERT_TRUE(tlsServer.readLine(10s)) << "openssl s_server did not start";  // "ACCEPT" once it listens

  const Finished result = relay("https://127.0.0.1:" + port);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(fatalMessage(result), AllOf(StartsWith("POST \"https://127.0.0.1:" + port + "/v1/chat/completions\": "),
                                          HasSubstr("self-signed certificate")));
  std::filesystem::remove_all(folder);
}

TEST_F(Oai, TlsHandshakeHasItsOwnTimeLimit) {
  // Waits out the ten seconds that a TLS handshake may take.
  SilentListener silent;
  expectFatal(relay("https://127.0.0.1:" + silent.port()),
              "POST \"https://127.0.0.1:" + silent.port() + "/v1/chat/completions\": TLS handshake timeout");
}

TEST_F(Oai, ASilentServerIsGivenUp) {
  // Silent after the head and one event, and silent before any head at all.
  const Finished afterHead = relay(base_ + "/hang", {{"IDLE_TIMEOUT_SECONDS", "2"}});
  expectFatal(afterHead, "error:the server stopped answering: nothing arrived for 2 seconds", "data: first\n\n");

  SilentListener silent;
  expectFatal(relay("http://127.0.0.1:" + silent.port(), {{"IDLE_TIMEOUT_SECONDS", "1"}}),
              "POST \"http://127.0.0.1:" + silent.port() +
                  "/v1/chat/completions\": the server stopped answering: nothing arrived for 1 seconds");

  expectFatal(relay(base_ + "/hang", {{"IDLE_TIMEOUT_SECONDS", "soon"}}),
              "IDLE_TIMEOUT_SECONDS must be a whole number of seconds");
}
