#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/helper_environment.h"
#include "shell/json_text.h"
#include "shell/output_lines.h"
#include "shell/services.h"

namespace shell {

namespace {

// A stopped worker first cancels its statement on the server; one that has not
// ended after this long is killed.
constexpr std::chrono::milliseconds kStopGrace{2000};

// A text as a JSON string, or, when long, as the reference `keep` gives for it
// ({"$text": …}): the page then gets its raw characters, which skips escaping
// and parsing megabytes.
template <typename Keep>
void appendTextValue(std::string& out, std::string text, Keep&& keep) {
  if (text.size() <= kInlinePayloadLimit) return appendJsonString(out, text);
  out += keep(std::move(text));
}

// A long reply text parked for the page to fetch: {"$text": id, "parts": n}.
std::string parkedText(BlobStore& blobs, std::string text) {
  BlobRef blob = blobs.put(std::move(text));
  return Json{{"$text", blob.id}, {"parts", blob.parts}}.dump();
}

std::string joinLines(std::vector<std::string> lines) {
  if (lines.size() == 1) return std::move(lines.front());
  std::size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

}  // namespace

struct HelperService::Run {
  struct Stream {
    const char* name = "";
    OutputLineSplitter splitter;
    std::vector<std::string> collected;
    bool ended = false;
  };

  HelperService* owner = nullptr;
  long long id = 0;
  bool collect = false;
  std::optional<Reply> collectReply;
  std::unique_ptr<platform::Process> process;
  Stream out;
  Stream err;
  bool exited = false;
  Json code = nullptr;
  Json signal = nullptr;

  Stream& streamFor(platform::OutputStream which) { return which == platform::OutputStream::standardOutput ? out : err; }

  void line(Stream& stream, std::string text) { stream.collected.push_back(std::move(text)); }

  // The lines of one read go to the page as one event.
  void sendLines(Stream& stream) {
    if (collect || stream.collected.empty()) return;
    std::string payload = "{\"runId\":" + std::to_string(id) + ",\"stream\":\"" + stream.name + "\",\"lines\":[";
    for (std::size_t i = 0; i < stream.collected.size(); ++i) {
      if (i > 0) payload += ',';
      // A long line goes beside the event batch.
      appendTextValue(payload, std::move(stream.collected[i]),
                      [this](std::string text) { return owner->bridge_.attachText(std::move(text)); });
    }
    payload += "]}";
    stream.collected.clear();
    owner->bridge_.emitJsonText("shell.lines", payload);
  }

  void received(platform::OutputStream which, std::string_view chunk) {
    Stream& read = streamFor(which);
    read.splitter.feed(chunk, [this, &read](std::string text) { line(read, std::move(text)); });
    sendLines(read);
  }

  void ended(platform::OutputStream which) {
    Stream& read = streamFor(which);
    read.splitter.finish([this, &read](std::string text) { line(read, std::move(text)); });
    sendLines(read);
    read.ended = true;
    owner->streamEnded(this);
  }

  void finished(const platform::ProcessExit& status) {
    if (status.code) code = *status.code;
    if (status.signal) signal = *status.signal;
    exited = true;
    owner->streamEnded(this);
  }

  bool complete() const { return out.ended && err.ended && exited; }
};

HelperService::HelperService(const Permissions& permissions, Bridge& bridge, BlobStore& blobs,
                             platform::Processes& processes, std::filesystem::path programDir)
    : permissions_(permissions),
      bridge_(bridge),
      blobs_(blobs),
      processes_(processes),
      programDir_(std::move(programDir)) {}

HelperService::~HelperService() { killAll(); }

void HelperService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation == "spawn") return start(args, std::move(reply), false);
  if (operation == "execute") return start(args, std::move(reply), true);
  Run* run = findRun(args);
  if (operation == "kill") {
    if (run) run->process->stop(kStopGrace);
    return reply.resolve(nullptr);
  }
  if (operation == "stdinWrite") {
    if (!run) return reply.reject("no such run");
    auto answer = [reply = std::move(reply)](std::optional<platform::Failure> failure) {
      if (failure) return reply.reject("cannot write to the program: " + failure->message);
      reply.resolve(nullptr);
    };
    run->process->writeInput(stringArg(args, "data"), std::move(answer));
    return;
  }
  unknownOperation("shell", operation);
}

HelperService::Run* HelperService::findRun(const Json& args) {
  auto id = args.find("runId");
  if (id == args.end() || !id->is_number_integer()) throw ArgumentError("invalid argument: runId must be a number");
  auto found = runs_.find(id->get<long long>());
  return found == runs_.end() ? nullptr : found->second.get();
}

void HelperService::start(const Json& args, Reply reply, bool collect) {
  const std::string& program = stringArg(args, "program");
  if (auto refusal = permissions_.checkProgram(program)) return reply.reject(*refusal);

  // The declared name's last component is the file beside our own executable.
  platform::ProcessSpec spec;
  spec.argv.push_back((programDir_ / std::filesystem::path(program).filename()).string());
  const Json argList = args.value("args", Json::array());
  for (const auto& arg : argList) {
    if (!arg.is_string()) throw ArgumentError("invalid argument: args must be texts");
    spec.argv.push_back(arg.get<std::string>());
  }
  const Json requested = args.value("env", Json::object());
  if (!requested.is_object()) throw ArgumentError("invalid argument: env must map names to texts");
  std::map<std::string, std::string> variables;
  for (const auto& [name, value] : requested.items()) {
    if (!value.is_string() || name.empty() || name.find('=') != std::string::npos) {
      throw ArgumentError("invalid argument: env must map names to texts");
    }
    if (auto refusal = permissions_.checkVariable(name)) return reply.reject(*refusal);
    variables[name] = value.get<std::string>();
  }
  if (args.contains("stdin") && !args["stdin"].is_null()) spec.input = stringArg(args, "stdin");
  spec.environment = helperEnvironment(processes_.ownEnvironment(), variables);

  auto run = std::make_unique<Run>();
  Run* started = run.get();
  platform::ProcessHandlers handlers{
      .output = [started](platform::OutputStream which, std::string_view chunk) { started->received(which, chunk); },
      .outputEnded = [started](platform::OutputStream which) { started->ended(which); },
      .exited = [started](platform::ProcessExit status) { started->finished(status); },
  };
  auto process = processes_.start(spec, std::move(handlers));
  if (auto* failure = std::get_if<platform::Failure>(&process)) {
    return reply.reject("cannot start " + program + ": " + failure->message);
  }
  run->owner = this;
  run->id = nextRunId_++;
  run->collect = collect;
  run->process = std::move(std::get<std::unique_ptr<platform::Process>>(process));
  run->out.name = "stdout";
  run->err.name = "stderr";
  runs_[started->id] = std::move(run);

  if (collect) {
    started->collectReply = std::move(reply);
  } else {
    reply.resolve({{"runId", started->id}});
  }
}

void HelperService::streamEnded(Run* run) {
  if (!run->complete()) return;
  if (run->collect) {
    // Joining and serialising a big output happens off the main thread.
    runInBackground([reply = *run->collectReply, &blobs = blobs_, code = run->code, signal = run->signal,
                     out = std::move(run->out.collected), err = std::move(run->err.collected)]() mutable {
      const auto park = [&blobs](std::string longText) { return parkedText(blobs, std::move(longText)); };
      std::string text = "{\"code\":" + code.dump() + ",\"signal\":" + signal.dump() + ",\"stdout\":";
      appendTextValue(text, joinLines(std::move(out)), park);
      text += ",\"stderr\":";
      appendTextValue(text, joinLines(std::move(err)), park);
      text += '}';
      reply.resolveJsonText(std::move(text));
    });
  } else {
    bridge_.emit("shell.end", {{"runId", run->id}, {"code", run->code}, {"signal", run->signal}});
  }
  runs_.erase(run->id);
}

void HelperService::killAll() {
  processes_.endAll(kStopGrace);
}

}  // namespace shell
