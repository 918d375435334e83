// The application's compiled-in configuration and the context built from it.
//
// Every value is fixed at build time; nothing is read from a file at run time
// and nothing changes while the program runs.
#pragma once

#include <array>
#include <string_view>

#include "base/version.h"
#include "platform/platform.h"

namespace corvantis::app {

struct Identity {
  std::string_view product_name = "Corvantis";
  std::string_view executable = "corvantis";
  std::string_view version = kVersion;
  std::string_view identifier = "com.ondek.desktop";
};

struct PackageInfo {
  std::string_view display_name = "Corvantis";
  std::string_view version = kVersion;
  std::string_view authors = "Corvantis";
  std::string_view description = "Corvantis desktop app";
  std::string_view package_name = "ondek-desktop";
};

// No content security policy, the plain (not isolated) pattern, no local-file
// protocol, no extra headers.
struct SecuritySettings {
  bool content_security_policy = false;
  bool freeze_prototype = false;
  bool asset_protocol = false;
  bool isolation_pattern = false;
  bool extra_headers = false;
};

struct BuildSettings {
  std::string_view dev_url = "http://127.0.0.1:1420/";
  std::string_view frontend_dist = "../dist";
};

struct BundleSettings {
  std::array<std::string_view, 5> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                           "icons/icon.icns", "icons/icon.ico"};
};

struct Config {
  Identity identity;
  PackageInfo package;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  platform::WindowConfig window;  // the one window, "main"
  bool global_script_object = false;
  bool tray_icon = false;
};

const Config& config();

// The "deep-link" and "updater" plug-in settings.
nlohmann::json deep_link_settings();
nlohmann::json updater_settings();

// Assembles the application context: configuration, package information, the
// window icon, the asset provider and the access list.
platform::Context build_context();

}  // namespace corvantis::app
