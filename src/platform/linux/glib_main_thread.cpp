/*
 * Runs tasks on the default GLib main context, at once or after a delay. Each task moves into a
 * heap copy that runOnce() calls and destroyTask() deletes.
 */
#include "platform/linux/glib_main_thread.h"

#include <glib.h>

namespace platform::linux_gtk {

namespace {

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removing the source makes GLib call destroyTask().
  return G_SOURCE_REMOVE;
}

void destroyTask(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GlibMainThread::post(std::function<void()> task) {
  // When the calling thread already owns the context, the task runs before post() returns.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, runOnce, new std::function<void()>(std::move(task)),
                             destroyTask);
}

void GlibMainThread::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), runOnce,
                     new std::function<void()>(std::move(task)), destroyTask);
}

}  // namespace platform::linux_gtk
