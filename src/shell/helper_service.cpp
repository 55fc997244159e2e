#include <fcntl.h>
#include <signal.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "shell/helper_environment.h"
#include "shell/json_text.h"
#include "shell/output_lines.h"
#include "shell/services.h"

namespace shell {

namespace {

// Big reads through a big pipe: a result of tens of megabytes then costs a few
// dozen wake-ups of the main loop instead of hundreds.
constexpr gsize kReadChunk = 1024 * 1024;
constexpr int kPipeSize = 1024 * 1024;
// A stopped worker first cancels its statement on the server; one that has not
// ended after this long is killed.
constexpr guint kStopGraceMs = 2000;

void enlargePipe(GInputStream* stream) {
  if (G_IS_UNIX_INPUT_STREAM(stream)) {
    // Best effort: the system may cap it (fs.pipe-max-size); the default still works.
    fcntl(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(stream)), F_SETPIPE_SZ, kPipeSize);
  }
}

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

std::vector<std::string> inheritedEnvironment() {
  std::vector<std::string> entries;
  gchar** environment = g_get_environ();
  for (gchar** entry = environment; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  g_strfreev(environment);
  return entries;
}

// Hands a whole input to the program and closes its standard input, so that it
// reads to the end. A program that exits without reading it all only ends the
// write early.
void writeAndClose(GOutputStream* stdinPipe, std::string text) {
  struct PendingInput {
    GOutputStream* pipe;
    std::string text;
  };
  auto* pending = new PendingInput{G_OUTPUT_STREAM(g_object_ref(stdinPipe)), std::move(text)};
  g_output_stream_write_all_async(
      pending->pipe, pending->text.data(), pending->text.size(), G_PRIORITY_DEFAULT, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PendingInput> input(static_cast<PendingInput*>(data));
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
        g_output_stream_close(input->pipe, nullptr, nullptr);
        g_object_unref(input->pipe);
      },
      pending);
}

}  // namespace

struct HelperService::Run {
  struct Stream {
    Run* run = nullptr;
    const char* name = "";
    GInputStream* input = nullptr;  // owned by the subprocess
    OutputLineSplitter splitter;
    std::vector<std::string> collected;
    bool ended = false;
  };

  HelperService* owner = nullptr;
  long long id = 0;
  bool collect = false;
  std::optional<Reply> collectReply;
  GSubprocess* process = nullptr;
  GCancellable* cancellable = nullptr;
  guint killTimer = 0;
  Stream out;
  Stream err;
  bool exited = false;
  Json code = nullptr;
  Json signal = nullptr;

  ~Run() {
    if (killTimer) g_source_remove(killTimer);
    if (process) g_object_unref(process);
    if (cancellable) g_object_unref(cancellable);
  }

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

  bool complete() const { return out.ended && err.ended && exited; }

  // SIGTERM lets the program end its work politely; SIGKILL follows after the grace.
  void stop() {
    if (exited || killTimer) return;
    g_subprocess_send_signal(process, SIGTERM);
    killTimer = g_timeout_add(kStopGraceMs, [](gpointer data) -> gboolean {
      auto* run = static_cast<Run*>(data);
      run->killTimer = 0;
      if (!run->exited) g_subprocess_force_exit(run->process);
      return G_SOURCE_REMOVE;
    }, this);
  }
};

namespace {

void readNext(HelperService::Run::Stream* stream);

void onRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto* stream = static_cast<HelperService::Run::Stream*>(data);
  auto* run = stream->run;
  GError* error = nullptr;
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  auto emit = [run, stream](std::string line) { run->line(*stream, std::move(line)); };
  gsize size = 0;
  const char* chunk = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  if (size > 0) {
    stream->splitter.feed(std::string_view(chunk, size), emit);
    run->sendLines(*stream);
    g_bytes_unref(bytes);
    readNext(stream);
    return;
  }
  if (bytes) g_bytes_unref(bytes);
  if (error) g_error_free(error);
  stream->splitter.finish(emit);
  run->sendLines(*stream);
  stream->ended = true;
  run->owner->streamEnded(run);
}

void readNext(HelperService::Run::Stream* stream) {
  g_input_stream_read_bytes_async(stream->input, kReadChunk, G_PRIORITY_DEFAULT, stream->run->cancellable, onRead,
                                  stream);
}

void onExit(GObject* source, GAsyncResult* result, gpointer data) {
  auto* run = static_cast<HelperService::Run*>(data);
  GSubprocess* process = G_SUBPROCESS(source);
  g_subprocess_wait_finish(process, result, nullptr);
  if (g_subprocess_get_if_exited(process)) run->code = g_subprocess_get_exit_status(process);
  if (g_subprocess_get_if_signaled(process)) run->signal = g_subprocess_get_term_sig(process);
  run->exited = true;
  run->owner->streamEnded(run);
}

}  // namespace

HelperService::HelperService(const Permissions& permissions, Bridge& bridge, BlobStore& blobs,
                             std::filesystem::path programDir)
    : permissions_(permissions), bridge_(bridge), blobs_(blobs), programDir_(std::move(programDir)) {}

HelperService::~HelperService() { killAll(); }

void HelperService::call(const std::string& operation, const Json& args, Reply reply) {
  if (operation == "spawn") return start(args, std::move(reply), false);
  if (operation == "execute") return start(args, std::move(reply), true);
  Run* run = findRun(args);
  if (operation == "kill") {
    if (run) run->stop();
    return reply.resolve(nullptr);
  }
  if (operation == "stdinWrite") {
    if (!run) return reply.reject("no such run");
    // The bytes live with the pending write until it is done.
    struct PendingWrite {
      Reply reply;
      std::string data;
    };
    auto* pending = new PendingWrite{std::move(reply), stringArg(args, "data")};
    g_output_stream_write_all_async(
        g_subprocess_get_stdin_pipe(run->process), pending->data.data(), pending->data.size(), G_PRIORITY_DEFAULT,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<PendingWrite> write(static_cast<PendingWrite*>(data));
          GError* error = nullptr;
          if (g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error)) {
            write->reply.resolve(nullptr);
          } else {
            write->reply.reject(std::string("cannot write to the program: ") + error->message);
            g_error_free(error);
          }
        },
        pending);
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
  std::string executable = (programDir_ / std::filesystem::path(program).filename()).string();
  std::vector<std::string> argv{executable};
  const Json argList = args.value("args", Json::array());
  for (const auto& arg : argList) {
    if (!arg.is_string()) throw ArgumentError("invalid argument: args must be texts");
    argv.push_back(arg.get<std::string>());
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
  std::optional<std::string> input;
  if (args.contains("stdin") && !args["stdin"].is_null()) input = stringArg(args, "stdin");
  std::vector<std::string> environment = helperEnvironment(inheritedEnvironment(), variables);
  std::vector<const gchar*> environmentPointers;
  for (const auto& entry : environment) environmentPointers.push_back(entry.c_str());
  environmentPointers.push_back(nullptr);
  std::vector<const gchar*> argvPointers;
  for (const auto& arg : argv) argvPointers.push_back(arg.c_str());
  argvPointers.push_back(nullptr);

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(environmentPointers.data()));
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argvPointers.data(), &error);
  g_object_unref(launcher);
  if (!process) {
    std::string message = std::string("cannot start ") + program + ": " + error->message;
    g_error_free(error);
    return reply.reject(message);
  }

  auto run = std::make_unique<Run>();
  run->owner = this;
  run->id = nextRunId_++;
  run->collect = collect;
  run->process = process;
  run->cancellable = g_cancellable_new();
  run->out.run = run->err.run = run.get();
  run->out.name = "stdout";
  run->err.name = "stderr";
  run->out.input = g_subprocess_get_stdout_pipe(process);
  run->err.input = g_subprocess_get_stderr_pipe(process);
  Run* started = run.get();
  runs_[started->id] = std::move(run);

  if (collect) {
    started->collectReply = std::move(reply);
  } else {
    reply.resolve({{"runId", started->id}});
  }
  if (input) writeAndClose(g_subprocess_get_stdin_pipe(process), std::move(*input));
  enlargePipe(started->out.input);
  readNext(&started->out);
  readNext(&started->err);
  g_subprocess_wait_async(process, nullptr, onExit, started);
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
  // The main loop may not run again: wait here for the grace. The child watch
  // reaps on GLib's own thread, which clears a run's identifier.
  std::vector<GSubprocess*> running;
  for (auto& [id, run] : runs_) {
    if (!run->exited && g_subprocess_get_identifier(run->process) != nullptr) {
      g_subprocess_send_signal(run->process, SIGTERM);
      running.push_back(run->process);
    }
  }
  const gint64 deadline = g_get_monotonic_time() + gint64{kStopGraceMs} * 1000;
  const auto anyRunning = [&running] {
    for (GSubprocess* process : running) {
      if (g_subprocess_get_identifier(process) != nullptr) return true;
    }
    return false;
  };
  while (anyRunning() && g_get_monotonic_time() < deadline) g_usleep(10 * 1000);
  for (GSubprocess* process : running) {
    if (g_subprocess_get_identifier(process) != nullptr) g_subprocess_force_exit(process);
  }
}

}  // namespace shell
