/*
 * Starts a child process with the environment and arguments of a ProcessSpec, feeds it the input,
 * collects both output streams and reports how it ended. A Failure means that the program could
 * not be started; whatever happens after that is told in the ProgramResult.
 */
#include "platform/linux/gio_program_runner.h"

#include <gio/gio.h>

namespace platform::linux_gtk {

namespace {

// Consumes the caller's reference, so the GBytes must not be used afterwards. Null gives an empty
// text, and so does an empty GBytes, whose data pointer may be null.
std::string takeBytes(GBytes* bytes) {
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data == nullptr ? "" : std::string(data, size));
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

std::variant<ProgramResult, Failure> GioProgramRunner::run(const ProcessSpec& spec) {
  std::vector<const gchar*> environment;
  for (const auto& entry : spec.environment) environment.push_back(entry.c_str());
  // GLib reads both arrays up to a null entry. They borrow the strings of spec, which must outlive
  // the spawn.
  environment.push_back(nullptr);
  std::vector<const gchar*> argv;
  for (const auto& arg : spec.argv) argv.push_back(arg.c_str());
  argv.push_back(nullptr);

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  // This replaces the inherited environment: the child sees only the entries of spec.
  g_subprocess_launcher_set_environ(launcher, const_cast<gchar**>(environment.data()));
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (process == nullptr) {
    Failure failure{error->message};
    g_error_free(error);
    return failure;
  }
  GBytes* input = spec.input ? g_bytes_new(spec.input->data(), spec.input->size()) : g_bytes_new(nullptr, 0);
  GBytes* output = nullptr;
  GBytes* errors = nullptr;
  const bool communicated = g_subprocess_communicate(process, input, nullptr, &output, &errors, &error);
  g_bytes_unref(input);
  // After a failed exchange both pointers can still be null, which gives empty texts.
  ProgramResult result{{}, takeBytes(output), takeBytes(errors)};
  if (!communicated) {
    // A program that exits without reading all of its input still has its exit to report.
    g_clear_error(&error);
  }
  // The exit status may be asked for only once the process has ended, which a failed exchange does
  // not ensure.
  g_subprocess_wait(process, nullptr, nullptr);
  if (g_subprocess_get_if_exited(process)) result.exit.code = g_subprocess_get_exit_status(process);
  if (g_subprocess_get_if_signaled(process)) result.exit.signal = g_subprocess_get_term_sig(process);
  g_object_unref(process);
  return result;
}

}  // namespace platform::linux_gtk
