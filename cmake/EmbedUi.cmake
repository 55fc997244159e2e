# The front end under ui/: npm builds it, tools/embed_assets compresses the
# output into a generated source, and the static library `embedded_ui` carries
# it into the program.
#
# This file also serves as its own helper script (cmake -P) for the npm ci step.

if(CMAKE_SCRIPT_MODE_FILE)
  # Runs `npm ci` only when node_modules is missing or older than the lock file,
  # so a fresh build tree reuses an installed ui/node_modules.
  set(installed_lock "${UI_DIR}/node_modules/.package-lock.json")
  if(NOT EXISTS "${installed_lock}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${installed_lock}")
    message(STATUS "npm ci in ${UI_DIR}")
    execute_process(
      COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY "${UI_DIR}"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(TOUCH "${STAMP}")
  return()
endif()

find_program(NPM_EXECUTABLE npm)
if(NOT NPM_EXECUTABLE)
  message(FATAL_ERROR "npm not found: the page under ui/ is built with Node.js 20 and npm "
                      "(Debian: apt-get install nodejs npm, or put npm on PATH).")
endif()

set(CORVANE_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
set(CORVANE_UI_DIST_DIR ${CMAKE_BINARY_DIR}/ui-dist)
set(CORVANE_UI_STAMP_DIR ${CMAKE_BINARY_DIR}/ui-stamps)
set(CORVANE_UI_NPM_CI_STAMP ${CORVANE_UI_STAMP_DIR}/npm-ci.stamp)
set(CORVANE_UI_BUILD_STAMP ${CORVANE_UI_STAMP_DIR}/build.stamp)
set(CORVANE_UI_EMBED_STAMP ${CORVANE_UI_STAMP_DIR}/embed.stamp)
set(CORVANE_UI_GENERATED ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
file(MAKE_DIRECTORY ${CORVANE_UI_STAMP_DIR})

add_custom_command(
  OUTPUT ${CORVANE_UI_NPM_CI_STAMP}
  COMMAND ${CMAKE_COMMAND} -DUI_DIR=${CORVANE_UI_DIR} -DNPM=${NPM_EXECUTABLE} -DSTAMP=${CORVANE_UI_NPM_CI_STAMP}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${CORVANE_UI_DIR}/package-lock.json ${CORVANE_UI_DIR}/package.json ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Installing the page's npm packages"
  VERBATIM)
# The one owner of the npm ci rule, so parallel targets never run it twice at once.
add_custom_target(ui_npm_packages DEPENDS ${CORVANE_UI_NPM_CI_STAMP})

# Everything the page's build reads, leaving out node_modules and dist.
file(GLOB_RECURSE CORVANE_UI_TREE_SOURCES CONFIGURE_DEPENDS
  ${CORVANE_UI_DIR}/core/*
  ${CORVANE_UI_DIR}/controls/*
  ${CORVANE_UI_DIR}/screens/*
  ${CORVANE_UI_DIR}/public/*)
file(GLOB CORVANE_UI_TOP_SOURCES CONFIGURE_DEPENDS
  ${CORVANE_UI_DIR}/*.tsx
  ${CORVANE_UI_DIR}/*.ts
  ${CORVANE_UI_DIR}/*.html
  ${CORVANE_UI_DIR}/*.css
  ${CORVANE_UI_DIR}/package.json
  ${CORVANE_UI_DIR}/tsconfig*.json)

add_custom_command(
  OUTPUT ${CORVANE_UI_BUILD_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env CORVANE_UI_OUT_DIR=${CORVANE_UI_DIST_DIR}
          ${NPM_EXECUTABLE} run build --silent
  COMMAND ${CMAKE_COMMAND} -E touch ${CORVANE_UI_BUILD_STAMP}
  WORKING_DIRECTORY ${CORVANE_UI_DIR}
  DEPENDS ${CORVANE_UI_TREE_SOURCES} ${CORVANE_UI_TOP_SOURCES} ${CORVANE_UI_DIR}/package-lock.json
          ${PROJECT_SOURCE_DIR}/build-settings.json
  COMMENT "Building the page with Vite"
  VERBATIM)

add_executable(embed_assets ${PROJECT_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)
# A build tool, not part of what ships next to the programs.
set_target_properties(embed_assets PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# The generated source is a byproduct: embed_assets leaves it untouched when
# nothing changed, and the stamp keeps the rule from running again.
add_custom_command(
  OUTPUT ${CORVANE_UI_EMBED_STAMP}
  BYPRODUCTS ${CORVANE_UI_GENERATED}
  COMMAND embed_assets ${CORVANE_UI_DIST_DIR} ${CORVANE_UI_GENERATED}
  COMMAND ${CMAKE_COMMAND} -E touch ${CORVANE_UI_EMBED_STAMP}
  DEPENDS embed_assets ${CORVANE_UI_BUILD_STAMP}
  COMMENT "Embedding the page into the program"
  VERBATIM)

add_library(embedded_ui STATIC
  ${PROJECT_SOURCE_DIR}/src/embedded_assets.cpp
  ${CORVANE_UI_GENERATED}
  ${CORVANE_UI_EMBED_STAMP})
target_include_directories(embedded_ui PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(embedded_ui PUBLIC PkgConfig::BROTLI)
add_dependencies(embedded_ui ui_npm_packages)
# The compressed bytes are long string literals on purpose: they compile fast.
set_source_files_properties(${CORVANE_UI_GENERATED} PROPERTIES COMPILE_OPTIONS -Wno-overlength-strings)

if(BUILD_TESTING)
  add_executable(embedded_assets_test ${PROJECT_SOURCE_DIR}/src/tests/embedded_assets_test.cpp)
  target_link_libraries(embedded_assets_test PRIVATE embedded_ui GTest::gtest_main)
  gtest_discover_tests(embedded_assets_test)

  # The page's own unit tests; their packages are installed by building embedded_ui (ui_npm_packages).
  add_test(NAME ui_unit_tests COMMAND ${NPM_EXECUTABLE} test --silent WORKING_DIRECTORY ${CORVANE_UI_DIR})

  # The page's imports follow the rooms' arrows (docs/architecture.md); the check's own cases first.
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME ui_import_check_cases
    COMMAND ${NODE_EXECUTABLE} --test scripts/check-imports.test.mjs WORKING_DIRECTORY ${CORVANE_UI_DIR})
  add_test(NAME ui_import_direction
    COMMAND ${NODE_EXECUTABLE} scripts/check-imports.mjs WORKING_DIRECTORY ${CORVANE_UI_DIR})

  # The page's core against the real worker, a throw-away cluster and the local streaming server.
  add_test(NAME ui_core_integration
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with_postgres.sh
            ${CMAKE_COMMAND} -E env SIDECAR_PATH=$<TARGET_FILE:sidecar> STREAM_SERVER_PATH=$<TARGET_FILE:stream_server>
            ${NPM_EXECUTABLE} run test:integration --silent
    WORKING_DIRECTORY ${CORVANE_UI_DIR})
  set_tests_properties(ui_core_integration PROPERTIES RESOURCE_LOCK postgres TIMEOUT 300)

  # The built page (the one embedded above) in Debian's Chromium with a fake host.
  add_test(NAME ui_browser_tests
    COMMAND ${CMAKE_COMMAND} -E env CORVANE_UI_DIST=${CORVANE_UI_DIST_DIR} ${NPM_EXECUTABLE} run test:browser --silent
    WORKING_DIRECTORY ${CORVANE_UI_DIR})
  # A limit against a hang of the whole run, far from its usual 15 to 20
  # minutes: on a loaded machine the suite ran past 20 minutes with every test
  # passing. A test that hangs meets its own limit (30 s, hooks 60 s) first.
  set_tests_properties(ui_browser_tests PROPERTIES TIMEOUT 3000)
endif()
