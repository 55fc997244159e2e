#pragma once

// The application manifest (src/manifest.json): identity, the main window,
// the content security policy, what the page may call, and bundle data.
// Parsed once at start-up; plain data, no I/O.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct ManifestIdentity {
  std::string productName;
  std::string version;
  std::string identifier;
};

struct ManifestWindow {
  std::string label;
  std::string url;
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  bool resizable = true;
  bool decorations = true;
  bool focus = true;
  bool visible = true;
  std::string titleBarStyle;
  bool hiddenTitle = false;
};

struct ManifestPermissions {
  // Service name -> the operations the page may call on it.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> allowed;
  std::vector<std::string> fsScope;        // path patterns, e.g. "$APPCONFIG/*"
  std::vector<std::string> shellPrograms;  // e.g. "binaries/sidecar"
  std::vector<std::string> shellEnv;       // variables the page may hand a helper program
  std::string openerPattern;               // ECMAScript regular expression
  std::vector<std::string> httpScope;      // exact URLs; empty entries dropped
  // The settings files whose saved connections an SSH tunnel may reach, e.g. "$APPCONFIG/config.json".
  std::vector<std::string> tunnelTargets;
};

struct ManifestBundle {
  std::string icon;
  std::vector<std::string> externalBin;
  std::string minimumSystemVersion;
};

struct Manifest {
  ManifestIdentity identity;
  ManifestWindow window;
  std::string csp;
  ManifestPermissions permissions;
  ManifestBundle bundle;
};

// Throws std::runtime_error naming the missing or invalid field.
Manifest parseManifest(std::string_view json);
