/*
 * Carries an update from check to restart, changing threads between stages. start launches a
 * detached thread for check; a newer release is posted to the main thread for offer, a yes starts
 * another detached thread for install, and success is posted back for offerRestart and restart. A
 * failure logs one line and ends the chain. The threads and callbacks hold a bare this, so the
 * object has to outlive them.
 */
#include "updater/updater.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "updater/download.h"
#include "updater/install.h"
#include "updater/target.h"
#include "updater/update_prompt.h"

namespace updater {

namespace {

// Upper bounds handed to download: 1 MiB for the manifest and 1 GiB for the archive.
constexpr std::size_t kManifestLimit = 1 << 20;
constexpr std::size_t kArchiveLimit = std::size_t{1} << 30;

// One line per outcome, on standard error like the host's other log lines.
void logLine(const std::string& text) {
  std::fprintf(stderr, "updater: %s\n", text.c_str());
}

}  // namespace

// Settings that leave updates to a package manager blank the URL, which is what start tests.
Updater::Updater(const UpdaterSettings& settings, RunningProgram program, platform::Dialogs& dialogs,
                 shell::MainThread& mainThread, std::function<void()> beforeRestart)
    : manifestUrl_(settings.updatedByPackageManager ? std::string_view() : settings.manifestUrl),
      publicKeySetting_(settings.publicKey),
      program_(std::move(program)),
      dialogs_(dialogs),
      mainThread_(mainThread),
      beforeRestart_(std::move(beforeRestart)) {}

void Updater::start() {
  if (manifestUrl_.empty()) return;
  try {
    // Parsed before any request is made, so a bad key setting ends the check here.
    publicKey_ = parsePublicKeySetting(publicKeySetting_);
  } catch (const SignatureError& error) {
    logLine(std::string("cannot check for updates: bad public key setting: ") + error.what());
    return;
  }
  // Once, before any other thread can race it.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::thread([this] { check(); }).detach();
}

void Updater::check() {
  const auto current = parseSemVer(program_.version);
  if (!current) {
    logLine("cannot check for updates: the running version " + program_.version + " is not a semantic version");
    return;
  }
  UpdateRelease release;
  try {
    release = parseUpdateManifest(download(manifestUrl_, kManifestLimit), buildTarget());
  } catch (const std::exception& error) {
    logLine(std::string("cannot check for updates: ") + error.what());
    return;
  }
  if (!isNewer(release, *current)) {
    logLine("up to date: " + program_.productName + " " + program_.version + ", the newest is " + release.version);
    return;
  }
  // The release is copied into the lambda, since the local one ends with this thread.
  mainThread_.post([this, release] { offer(release); });
}

void Updater::offer(const UpdateRelease& release) {
  const Question question = installQuestion(program_.productName, program_.version, release);
  dialogs_.askYesNo(question.title, question.message, [this, release](bool yes) {
    if (!yes) {
      logLine("update to " + release.version + " declined");
      return;
    }
    std::thread([this, release] { install(release); }).detach();
  });
}

void Updater::install(const UpdateRelease& release) {
  try {
    const std::string archive = download(release.url, kArchiveLimit);
    // Nothing is unpacked before the signature holds.
    verifyMinisign(publicKey_, release.signatureFile, archive);
    installUpdate(archive, program_.folder, program_.fileName);
  } catch (const std::exception& error) {
    logLine("cannot install " + release.version + ": " + error.what());
    return;
  }
  mainThread_.post([this, version = release.version] { offerRestart(version); });
}

void Updater::offerRestart(const std::string& version) {
  const Question question = restartQuestion();
  dialogs_.askYesNo(question.title, question.message, [this, version](bool yes) {
    if (yes) {
      restart();
    } else {
      logLine("restart declined: " + version + " runs from the next start");
    }
  });
}

void Updater::restart() {
  // Has to come first: a successful execv replaces the process and does not return.
  beforeRestart_();
  const std::string path = (program_.folder / program_.fileName).string();
  std::vector<char*> argv;
  for (auto& argument : program_.arguments) argv.push_back(argument.data());
  // The pointers refer to strings in program_ and path, which stay alive up to execv; an empty
  // list still gets a program name.
  if (argv.empty()) argv.push_back(const_cast<char*>(path.c_str()));
  argv.push_back(nullptr);
  ::execv(path.c_str(), argv.data());
  // Reached only when execv failed, with its reason in errno.
  logLine("cannot restart " + path + ": " + std::strerror(errno));
}

}  // namespace updater
