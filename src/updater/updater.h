#pragma once

// Checks for a newer version right after start-up and, if the user agrees,
// installs it and restarts. Network, verification and unpacking run on a
// thread of their own; the questions are asked on the main thread. Every
// failure leaves the installed application as it is and writes one log line.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/bridge.h"
#include "updater/minisign.h"
#include "updater/update_manifest.h"
#include "updater/updater_settings.h"

namespace updater {

struct RunningProgram {
  std::string productName;
  std::string version;
  std::filesystem::path folder;        // the installed application
  std::string fileName;                // the program's file in that folder
  std::vector<std::string> arguments;  // as started, the program's name first
};

class Updater {
 public:
  // `beforeRestart` runs on the main thread just before the new program replaces this one.
  Updater(const UpdaterSettings& settings, RunningProgram program, platform::Dialogs& dialogs,
          shell::MainThread& mainThread, std::function<void()> beforeRestart);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Returns at once. Makes no request at all when the build has no manifest URL
  // or leaves updates to the package manager.
  void start();

 private:
  void check();
  void offer(const UpdateRelease& release);
  void install(const UpdateRelease& release);
  void offerRestart(const std::string& version);
  void restart();

  std::string manifestUrl_;
  std::string publicKeySetting_;
  MinisignPublicKey publicKey_;
  RunningProgram program_;
  platform::Dialogs& dialogs_;
  shell::MainThread& mainThread_;
  std::function<void()> beforeRestart_;
};

}  // namespace updater
