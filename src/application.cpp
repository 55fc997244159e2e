#include "application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "install_layout.h"
#include "manifest.h"
#include "manifest_text.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/gio_processes.h"
#include "platform/linux/gio_program_runner.h"
#include "platform/linux/glib_main_thread.h"
#include "platform/linux/secret_service_store.h"
#include "platform/linux/web_window.h"
#include "shell/bridge.h"
#include "shell/permissions.h"
#include "shell/sample_data.h"
#include "shell/services.h"
#include "updater/updater.h"
#include "window_ext.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

fs::path executablePath() {
  gchar* target = g_file_read_link("/proc/self/exe", nullptr);
  if (!target) throw std::runtime_error("cannot find the program's own folder");
  fs::path path(target);
  g_free(target);
  return path;
}

// The helper program's folder: the one a packaged build fixed (never a place
// found at run time), else beside our own executable, as in the build tree.
fs::path helperDir() {
  if (!kInstallLayout.helperDir.empty()) return fs::path(kInstallLayout.helperDir);
  return executablePath().parent_path();
}

// Before the host goes, the page saves what it still holds (text typed a
// moment ago): it is told, and waited for until it answers or this long.
constexpr guint kPageSaveLimitMs = 3000;

void letThePageSave(shell::Bridge& bridge, const bool& pageSaved) {
  bridge.emit("app.quitting", nullptr);
  bool timedOut = false;
  const guint timer = g_timeout_add(kPageSaveLimitMs, +[](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &timedOut);
  while (!pageSaved && !timedOut) g_main_context_iteration(nullptr, TRUE);
  if (!timedOut) g_source_remove(timer);
}

// The tunnels read saved connections from the manifest's file, check bastions
// against the user's known hosts and then the app's own, where accepted keys
// go, and follow the user's ssh configuration when there is one.
shell::TunnelService::Settings tunnelSettings(const shell::Permissions& permissions, const fs::path& configDir) {
  shell::TunnelService::Settings settings;
  const fs::path sshFolder = fs::path(g_get_home_dir()) / ".ssh";
  settings.targetsFile = permissions.tunnelTargetsFile().value_or(fs::path());
  settings.places.askpass = helperDir() / "corvane-askpass";
  settings.places.knownHostsFiles = {sshFolder / "known_hosts", configDir / "known_hosts"};
  if (fs::exists(sshFolder / "config")) settings.places.configFile = sshFolder / "config";
  return settings;
}

std::string shellVersion() {
  return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." + std::to_string(webkit_get_micro_version());
}

}  // namespace

int runApplication(const LaunchOptions& options) {
  const Manifest manifest = parseManifest(kManifestText);
  const auto& identity = manifest.identity;
  if (options.printVersion) {
    std::printf("%s %s\n", identity.productName.c_str(), identity.version.c_str());
    return 0;
  }
  // The window's class (both halves of WM_CLASS, the Wayland app id) and its
  // icon name are the identifier: the desktop file and the hicolor icon carry it.
  g_set_prgname(identity.identifier.c_str());
  g_set_application_name(identity.productName.c_str());
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  // After gtk_init, which sets the class from the program name, capitalised.
  gdk_set_program_class(identity.identifier.c_str());
  gtk_window_set_default_icon_name(identity.identifier.c_str());

  // $XDG_CONFIG_HOME (or ~/.config) and friends, each joined with the identifier.
  const fs::path configDir = fs::path(g_get_user_config_dir()) / identity.identifier;
  const fs::path dataDir = fs::path(g_get_user_data_dir()) / identity.identifier;
  const fs::path cacheDir = fs::path(g_get_user_cache_dir()) / identity.identifier;
  // $XDG_RUNTIME_DIR: private to the user, emptied at logout; the sample database's socket lives there.
  const fs::path runtimeDir = fs::path(g_get_user_runtime_dir()) / identity.identifier;

  shell::Permissions permissions(manifest, configDir);
  shell::BlobStore blobs;
  platform::linux_gtk::GlibMainThread mainThread;
  platform::linux_gtk::WebWindow window(manifest, {dataDir, cacheDir, options.automation}, blobs);
  shell::Bridge bridge(permissions, mainThread, window);
  window.setBridge(&bridge, &mainThread);

  platform::linux_gtk::DesktopClipboard clipboard;
  platform::linux_gtk::DesktopOpener opener;
  platform::linux_gtk::GtkDialogs dialogs(window.window());
  platform::linux_gtk::SecretServiceStore credentials(identity.identifier);
  platform::linux_gtk::GioProcesses processes;

  shell::AppService app(identity.productName, identity.version, shellVersion());
  bool pageSaved = false;
  app.setOnReadyToQuit([&pageSaved] { pageSaved = true; });
  // The window's close button quits like Ctrl+Q, the window still standing, so
  // that its page can save first; a window destroyed otherwise takes its page
  // with it, and there is nothing to wait for.
  g_signal_connect(window.window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
    gtk_main_quit();
    return TRUE;
  }), nullptr);
  bool pageGone = false;
  const auto gone = G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; });
  g_signal_connect(window.window(), "destroy", gone, &pageGone);
  // The view asked to close (WebDriver ending its session) is closing its page already.
  g_signal_connect(gtk_bin_get_child(GTK_BIN(window.window())), "close", gone, &pageGone);
  shell::PathService paths(configDir);
  shell::FsService files(permissions);
  shell::HelperService helper(permissions, bridge, blobs, processes, helperDir());
  shell::HttpService http(permissions);
  shell::ClipboardService clipboardService(clipboard);
  shell::OpenerService openerService(permissions, opener);
  shell::StoreService store(dataDir / "store.json");
  shell::SecretsService secrets(credentials);
  shell::DialogService dialogService(dialogs);
  shell::ExportService exportService(dialogs);
  shell::WindowService windowService(window);
  shell::EventService events(bridge);
  platform::linux_gtk::GioProgramRunner programRunner;
  shell::SampleCluster sampleCluster({dataDir / "sample", runtimeDir / "sample"}, programRunner,
                                     processes.ownEnvironment(), shell::sampleDatabaseScript());
  shell::SampleDatabaseService sampleDatabase(sampleCluster);
  shell::TunnelService tunnels(tunnelSettings(permissions, configDir), mainThread, processes, programRunner);
  // Debian's libpq looks for the system's service file here unless PGSYSCONFDIR says.
  shell::ConnectionsService connections(processes.ownEnvironment(), "/etc/postgresql-common");
  bridge.addService("app", app);
  bridge.addService("path", paths);
  bridge.addService("fs", files);
  bridge.addService("shell", helper);
  bridge.addService("http", http);
  bridge.addService("clipboard", clipboardService);
  bridge.addService("opener", openerService);
  bridge.addService("store", store);
  bridge.addService("secrets", secrets);
  bridge.addService("dialog", dialogService);
  bridge.addService("export", exportService);
  bridge.addService("window", windowService);
  bridge.addService("event", events);
  bridge.addService("sampleDatabase", sampleDatabase);
  bridge.addService("tunnel", tunnels);
  bridge.addService("connections", connections);

  // On Linux the native frame and its buttons stay as they are; the page's
  // title bar stands below them. The chrome steps still run, and do nothing.
  WindowExt chrome(nullptr);
  window.setOnResize([&chrome] { handleChromeWindowEvent(WindowEventKind::Resized, chrome); });
  window.load();
  runChromeStartupStep(chrome);

  // The installed application is the folder the program runs from.
  const fs::path program = executablePath();
  updater::Updater updates(
      updater::kUpdaterSettings,
      {identity.productName, identity.version, program.parent_path(), program.filename().string(), options.arguments},
      dialogs, mainThread, [&helper, &sampleDatabase, &tunnels] {
        helper.killAll();
        tunnels.closeAll();
        shell::waitForBackgroundWork(std::chrono::seconds(5));
        sampleDatabase.stopServer();
        std::fflush(nullptr);
      });
  // Once the main loop runs.
  mainThread.post([&updates] { updates.start(); });

  // A polite stop (logout, kill) ends the loop the same way as Quit does.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    g_unix_signal_add(signal, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  gtk_main();
  if (!pageGone) letThePageSave(bridge, pageSaved);
  tunnels.closeAll();
  helper.killAll();
  // Let a file being written finish, then leave without running destructors
  // under threads that may still be answering.
  shell::waitForBackgroundWork(std::chrono::seconds(5));
  // Waits for a start still making the cluster, then stops the server: none outlives the app.
  sampleDatabase.stopServer();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace corvane
