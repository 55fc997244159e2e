# Pure pieces of the host, free of GTK and WebKit: the manifest, the checks on
# every page call, helper output lines, what a request to the app's scheme asks
# for, the window chrome geometry and whether the machine has a GPU to draw with.

# GLib's UTF-8 repair and base64 behind platform/text.h.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_library(host_core STATIC
  manifest.cpp
  window_ext.cpp
  shell/helper_environment.cpp
  shell/output_lines.cpp
  shell/permissions.cpp
  shell/pg_client_files.cpp
  shell/plain_text.cpp
  shell/scheme_route.cpp
  shell/style_nonce.cpp
  shell/ssh_tunnel.cpp
  platform/linux/glib_text.cpp
  platform/linux/render_node.cpp
)
target_include_directories(host_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(host_core PRIVATE nlohmann_json::nlohmann_json PkgConfig::LIBCURL PkgConfig::GLIB)

if(BUILD_TESTING)
  add_executable(host_unit_tests
    tests/helper_environment_test.cpp
    tests/manifest_test.cpp
    tests/output_lines_test.cpp
    tests/permissions_test.cpp
    tests/pg_client_files_test.cpp
    tests/render_node_test.cpp
    tests/scheme_route_test.cpp
    tests/style_nonce_test.cpp
    tests/ssh_tunnel_test.cpp
    tests/window_ext_test.cpp
  )
  target_link_libraries(host_unit_tests PRIVATE host_core nlohmann_json::nlohmann_json GTest::gtest_main GTest::gmock)
  # The manifest as written in the source tree, before the build fills it in.
  target_compile_definitions(host_unit_tests PRIVATE
    CORVANE_MANIFEST_SOURCE="${CMAKE_CURRENT_SOURCE_DIR}/manifest.json")
  gtest_discover_tests(host_unit_tests TEST_PREFIX "host_unit.")
endif()

# The updater's pure pieces: versions, the update manifest, minisign signatures
# (libsodium), which archive entries may be written, and what the user is asked.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(updater_core STATIC
  updater/archive_paths.cpp
  updater/base64.cpp
  updater/minisign.cpp
  updater/semver.cpp
  updater/target.cpp
  updater/update_manifest.cpp
  updater/update_prompt.cpp
)
target_include_directories(updater_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(updater_core PRIVATE nlohmann_json::nlohmann_json PkgConfig::SODIUM)
