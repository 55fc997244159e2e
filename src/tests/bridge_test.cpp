#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <deque>

#include "manifest.h"
#include "manifest_text.h"

namespace shell {
namespace {

// Runs posted work only when the test says so, like a main loop turning.
class ManualMainThread : public MainThread {
 public:
  void post(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  void postAfter(std::chrono::milliseconds, std::function<void()> task) override { tasks_.push_back(std::move(task)); }
  void runAll() {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      task();
    }
  }

 private:
  std::deque<std::function<void()>> tasks_;
};

class RecordingPage : public PageChannel {
 public:
  void evaluateScript(const std::string& script) override { scripts.push_back(script); }
  void deliverTexts(std::string events, std::vector<std::pair<std::string, std::string>> texts) override {
    scripts.push_back("texts:" + events);
    delivered.push_back(std::move(texts));
  }
  // Every delivery in order; deliveries with texts beside them start with "texts:".
  std::vector<std::string> scripts;
  std::vector<std::vector<std::pair<std::string, std::string>>> delivered;
};

class EchoService : public Service {
 public:
  void call(const std::string& operation, const Json& args, Reply reply) override {
    if (operation == "getName") return reply.resolve(args.value("echo", Json("Corvane")));
    if (operation == "getVersion") throw ArgumentError("invalid argument: nothing to say");
    reply.reject("unexpected " + operation);
  }
};

struct Answer {
  bool ok = false;
  std::string payload;
  int calls = 0;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : manifest_(parseManifest(kManifestText)), permissions_(manifest_, "/tmp/corvane-config") {
    bridge_.addService("app", echo_);
  }

  Answer call(const Json& message) {
    auto answer = std::make_shared<Answer>();
    bridge_.handleMessage(message, Reply(mainThread_, blobs_, [answer](bool ok, std::string payload) {
                            answer->ok = ok;
                            answer->payload = std::move(payload);
                            ++answer->calls;
                          }));
    mainThread_.runAll();
    return *answer;
  }

  Manifest manifest_;
  Permissions permissions_;
  ManualMainThread mainThread_;
  RecordingPage page_;
  BlobStore blobs_;
  EchoService echo_;
  Bridge bridge_{permissions_, mainThread_, page_};
};

TEST_F(BridgeTest, CallsAreCheckedBeforeAnyServiceRuns) {
  struct Case {
    Json message;
    bool ok;
    std::string payload;
  };
  const Case cases[] = {
      {{{"cmd", "app.getName"}}, true, "\"Corvane\""},
      {{{"cmd", "app.getName"}, {"args", {{"echo", "hi"}}}}, true, "\"hi\""},
      {{{"cmd", "app.hide"}}, false, "app.hide is not permitted"},
      {{{"cmd", "os.platform"}}, false, "unknown operation os.platform"},
      {{{"cmd", "app.getVersion"}}, false, "invalid argument: nothing to say"},
      {{{"args", Json::object()}}, false, "invalid call: expected {cmd, args}"},
      {{{"cmd", "app.getName"}, {"args", Json::array()}}, false, "invalid call: args of app.getName must be an object"},
  };
  for (const auto& c : cases) {
    Answer answer = call(c.message);
    EXPECT_EQ(answer.calls, 1) << c.message;
    EXPECT_EQ(answer.ok, c.ok) << c.message;
    EXPECT_EQ(answer.payload, c.payload) << c.message;
  }
}

TEST_F(BridgeTest, EventsWaitForThePageAndArriveInOrder) {
  bridge_.emit("one", 1);
  bridge_.emit("two", {{"x", 2}});
  mainThread_.runAll();
  EXPECT_TRUE(page_.scripts.empty());

  EXPECT_TRUE(call({{"cmd", "bridge.ready"}}).ok);
  ASSERT_EQ(page_.scripts.size(), 1u);
  EXPECT_EQ(page_.scripts[0],
            R"(window.__corvaneReceive([{"event":"one","payload":1},{"event":"two","payload":{"x":2}}]);void 0)");

  // A new document has no receivers until it says so again.
  bridge_.setPageReady(false);
  bridge_.emit("three", nullptr);
  mainThread_.runAll();
  EXPECT_EQ(page_.scripts.size(), 1u);
}

TEST_F(BridgeTest, LargeBatchesAndLongTextsGoToThePageBesideTheScriptInOrder) {
  call({{"cmd", "bridge.ready"}});
  std::string big;
  while (big.size() < 2 * kInlinePayloadLimit) big += "é–x\n\"";
  bridge_.emit("big", big);
  mainThread_.runAll();
  const std::string line = R"({"rows":[["a\"b"]]})" + std::string(kInlinePayloadLimit, ' ');
  bridge_.emitJsonText("lines", "[" + bridge_.attachText(line) + "]");
  mainThread_.runAll();
  bridge_.emit("small", 1);
  mainThread_.runAll();

  ASSERT_EQ(page_.scripts.size(), 3u);
  EXPECT_EQ(page_.scripts[0], "texts:" + Json::array({{{"event", "big"}, {"payload", big}}}).dump());
  EXPECT_TRUE(page_.delivered[0].empty());
  // The long text travels as it is, not as an escaped string inside the batch.
  EXPECT_EQ(page_.scripts[1], R"(texts:[{"event":"lines","payload":[{"$text":"t1"}]}])");
  ASSERT_EQ(page_.delivered[1].size(), 1u);
  EXPECT_EQ(page_.delivered[1][0], std::make_pair(std::string("t1"), line));
  EXPECT_EQ(page_.scripts[2], R"(window.__corvaneReceive([{"event":"small","payload":1}]);void 0)");
}

TEST_F(BridgeTest, LargeRepliesComeBackAsBlobReferences) {
  std::string big(kInlinePayloadLimit + 1, 'a');
  Answer answer = call({{"cmd", "app.getName"}, {"args", {{"echo", big}}}});
  ASSERT_TRUE(answer.ok);
  Json reference = Json::parse(answer.payload);
  ASSERT_TRUE(reference.contains("$blob")) << answer.payload.substr(0, 80);
  std::string joined;
  for (std::size_t part = 0; part < reference["parts"].get<std::size_t>(); ++part) {
    joined += blobs_.take(reference["$blob"], part).value();
  }
  EXPECT_EQ(Json::parse(joined), big);
}

TEST_F(BridgeTest, AReplyIsAnsweredOnce) {
  auto answers = std::make_shared<int>(0);
  Reply reply(mainThread_, blobs_, [answers](bool, std::string) { ++*answers; });
  reply.resolve(1);
  reply.reject("late");
  Reply copy = reply;
  copy.resolve(2);
  mainThread_.runAll();
  EXPECT_EQ(*answers, 1);
}

}  // namespace
}  // namespace shell
