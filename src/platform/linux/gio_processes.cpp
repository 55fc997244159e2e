#include "platform/linux/gio_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <gio/gio.h>
#include <gio/gunixinputstream.h>

#include <algorithm>

namespace platform::linux_gtk {

namespace {

// Big reads through a big pipe: a result of tens of megabytes then costs a few
// dozen wake-ups of the main loop instead of hundreds.
constexpr gsize kReadChunk = 1024 * 1024;
constexpr int kPipeSize = 1024 * 1024;

void enlargePipe(GInputStream* stream) {
  if (G_IS_UNIX_INPUT_STREAM(stream)) {
    // Best effort: the system may cap it (fs.pipe-max-size); the default still works.
    fcntl(g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(stream)), F_SETPIPE_SZ, kPipeSize);
  }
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

class GioProcess : public Process {
 public:
  GioProcess(GioProcesses& owner, GSubprocess* process, ProcessHandlers handlers)
      : owner_(owner), process_(process), handlers_(std::move(handlers)) {
    out_.process = err_.process = this;
    out_.which = OutputStream::standardOutput;
    err_.which = OutputStream::standardError;
    out_.input = g_subprocess_get_stdout_pipe(process);
    err_.input = g_subprocess_get_stderr_pipe(process);
    owner_.live_.push_back(this);
  }

  ~GioProcess() override {
    std::erase(owner_.live_, this);
    if (killTimer_) g_source_remove(killTimer_);
    g_object_unref(process_);
    g_object_unref(cancellable_);
  }

  void begin(std::optional<std::string> input) {
    if (input) writeAndClose(g_subprocess_get_stdin_pipe(process_), std::move(*input));
    enlargePipe(out_.input);
    readNext(&out_);
    readNext(&err_);
    g_subprocess_wait_async(process_, nullptr, onExit, this);
  }

  void writeInput(std::string bytes, Callback<std::optional<Failure>> done) override {
    // The bytes live with the pending write until it is done.
    struct PendingWrite {
      Callback<std::optional<Failure>> done;
      std::string data;
    };
    auto* pending = new PendingWrite{std::move(done), std::move(bytes)};
    g_output_stream_write_all_async(
        g_subprocess_get_stdin_pipe(process_), pending->data.data(), pending->data.size(), G_PRIORITY_DEFAULT,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<PendingWrite> write(static_cast<PendingWrite*>(data));
          GError* error = nullptr;
          if (g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, &error)) {
            write->done(std::nullopt);
          } else {
            Failure failure{error->message};
            g_error_free(error);
            write->done(std::move(failure));
          }
        },
        pending);
  }

  // SIGTERM lets the program end its work politely; SIGKILL follows after the grace.
  void stop(std::chrono::milliseconds grace) override {
    if (exited_ || killTimer_) return;
    g_subprocess_send_signal(process_, SIGTERM);
    killTimer_ = g_timeout_add(static_cast<guint>(grace.count()), [](gpointer data) -> gboolean {
      auto* self = static_cast<GioProcess*>(data);
      self->killTimer_ = 0;
      if (!self->exited_) g_subprocess_force_exit(self->process_);
      return G_SOURCE_REMOVE;
    }, this);
  }

  // Not yet reaped; GLib's child watch clears the identifier on its own thread.
  bool running() const { return !exited_ && g_subprocess_get_identifier(process_) != nullptr; }
  GSubprocess* subprocess() const { return process_; }

 private:
  struct Stream {
    GioProcess* process = nullptr;
    OutputStream which = OutputStream::standardOutput;
    GInputStream* input = nullptr;  // owned by the subprocess
  };

  static void readNext(Stream* stream) {
    g_input_stream_read_bytes_async(stream->input, kReadChunk, G_PRIORITY_DEFAULT, stream->process->cancellable_,
                                    onRead, stream);
  }

  static void onRead(GObject* source, GAsyncResult* result, gpointer data) {
    auto* stream = static_cast<Stream*>(data);
    auto* self = stream->process;
    GError* error = nullptr;
    GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
    gsize size = 0;
    const char* chunk = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    if (size > 0) {
      self->handlers_.output(stream->which, std::string_view(chunk, size));
      g_bytes_unref(bytes);
      readNext(stream);
      return;
    }
    if (bytes) g_bytes_unref(bytes);
    if (error) g_error_free(error);
    // The handler may drop this process: it runs from a copy, and nothing here is touched after it.
    auto ended = self->handlers_.outputEnded;
    ended(stream->which);
  }

  static void onExit(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<GioProcess*>(data);
    GSubprocess* process = G_SUBPROCESS(source);
    g_subprocess_wait_finish(process, result, nullptr);
    ProcessExit status;
    if (g_subprocess_get_if_exited(process)) status.code = g_subprocess_get_exit_status(process);
    if (g_subprocess_get_if_signaled(process)) status.signal = g_subprocess_get_term_sig(process);
    self->exited_ = true;
    auto exited = self->handlers_.exited;
    exited(status);
  }

  GioProcesses& owner_;
  GSubprocess* process_;
  GCancellable* cancellable_ = g_cancellable_new();
  guint killTimer_ = 0;
  ProcessHandlers handlers_;
  Stream out_;
  Stream err_;
  bool exited_ = false;
};

std::vector<std::string> GioProcesses::ownEnvironment() {
  std::vector<std::string> entries;
  gchar** environment = g_get_environ();
  for (gchar** entry = environment; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  g_strfreev(environment);
  return entries;
}

std::variant<std::unique_ptr<Process>, Failure> GioProcesses::start(const ProcessSpec& spec, ProcessHandlers handlers) {
  std::vector<const gchar*> environmentPointers;
  for (const auto& entry : spec.environment) environmentPointers.push_back(entry.c_str());
  environmentPointers.push_back(nullptr);
  std::vector<const gchar*> argvPointers;
  for (const auto& arg : spec.argv) argvPointers.push_back(arg.c_str());
  argvPointers.push_back(nullptr);

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(environmentPointers.data()));
  GError* error = nullptr;
  GSubprocess* subprocess = g_subprocess_launcher_spawnv(launcher, argvPointers.data(), &error);
  g_object_unref(launcher);
  if (!subprocess) {
    Failure failure{error->message};
    g_error_free(error);
    return failure;
  }
  auto process = std::make_unique<GioProcess>(*this, subprocess, std::move(handlers));
  process->begin(spec.input);
  return process;
}

void GioProcesses::endAll(std::chrono::milliseconds grace) {
  // The main loop may not run again: wait here for the grace. The child watch
  // reaps on GLib's own thread, which clears a process's identifier.
  std::vector<GSubprocess*> running;
  for (GioProcess* process : live_) {
    if (process->running()) {
      g_subprocess_send_signal(process->subprocess(), SIGTERM);
      running.push_back(process->subprocess());
    }
  }
  const gint64 deadline = g_get_monotonic_time() + gint64{grace.count()} * 1000;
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

}  // namespace platform::linux_gtk
