# The Debian package (`make package`, CPack's DEB generator): a host built for
# the installed layout, the worker, the menu entry, icons, AppStream metadata
# and the manual page, laid out after the FHS under /usr. The rules here are
# the package's only; the host built for the build tree is not installed.
# Included from src/CMakeLists.txt, where the host's pieces are defined.

include(GNUInstallDirs)

set(CORVANE_PACKAGE_PREFIX /usr)
set(CORVANE_PACKAGE_HELPER_SUBDIR ${CMAKE_INSTALL_LIBEXECDIR}/corvane)
set(CORVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(CORVANE_PACKAGE_BUILD_DIR ${CMAKE_BINARY_DIR}/package)

# The packaged host: its worker only in the package's own folder, and its
# updates left to the package manager (the in-app updater stays quiet; it must
# not replace files under /usr).
set(CORVANE_HELPER_DIR ${CORVANE_PACKAGE_PREFIX}/${CORVANE_PACKAGE_HELPER_SUBDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/../src/install_layout.cpp.in
  ${CORVANE_PACKAGE_BUILD_DIR}/generated/install_layout.cpp @ONLY)
set(UPDATED_BY_PACKAGE_MANAGER true)
configure_file(${CMAKE_CURRENT_LIST_DIR}/../src/updater/updater_settings.cpp.in
  ${CORVANE_PACKAGE_BUILD_DIR}/generated/updater_settings.cpp @ONLY)
add_corvane_host(corvane_packaged ${CMAKE_BINARY_DIR}/generated/manifest_text.cpp
  ${CORVANE_PACKAGE_BUILD_DIR}/generated/updater_settings.cpp
  ${CORVANE_PACKAGE_BUILD_DIR}/generated/install_layout.cpp)
set_target_properties(corvane_packaged PROPERTIES OUTPUT_NAME corvane
  RUNTIME_OUTPUT_DIRECTORY ${CORVANE_PACKAGE_BUILD_DIR}/bin)

# The PNG icons rendered from the SVG; the manual page and changelog compressed
# the way Debian ships them (gzip -9n: no name or time stamp inside).
find_program(RSVG_CONVERT_EXECUTABLE rsvg-convert REQUIRED)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(CORVANE_ICON_SIZES 48 128 256)
set(package_files)
foreach(size IN LISTS CORVANE_ICON_SIZES)
  set(png ${CORVANE_PACKAGE_BUILD_DIR}/icons/${size}/dev.corvane.app.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CORVANE_PACKAGE_BUILD_DIR}/icons/${size}
    COMMAND ${RSVG_CONVERT_EXECUTABLE} -w ${size} -h ${size} -o ${png} ${CORVANE_PACKAGING_DIR}/dev.corvane.app.svg
    DEPENDS ${CORVANE_PACKAGING_DIR}/dev.corvane.app.svg
    COMMENT "Rendering the ${size}px icon"
    VERBATIM)
  list(APPEND package_files ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
foreach(doc corvane.1 changelog)
  set(gz ${CORVANE_PACKAGE_BUILD_DIR}/doc/${doc}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${CORVANE_PACKAGING_DIR}/${doc} ${CORVANE_PACKAGE_BUILD_DIR}/doc/${doc}
    COMMAND ${GZIP_EXECUTABLE} -9nf ${CORVANE_PACKAGE_BUILD_DIR}/doc/${doc}
    DEPENDS ${CORVANE_PACKAGING_DIR}/${doc}
    VERBATIM)
  list(APPEND package_files ${gz})
endforeach()
add_custom_target(package_files ALL DEPENDS ${package_files})

install(TARGETS corvane_packaged RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS sidecar corvane-askpass RUNTIME DESTINATION ${CORVANE_PACKAGE_HELPER_SUBDIR})
install(FILES ${CORVANE_PACKAGING_DIR}/dev.corvane.app.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CORVANE_PACKAGING_DIR}/dev.corvane.app.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CORVANE_PACKAGING_DIR}/dev.corvane.app.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${CORVANE_PACKAGE_BUILD_DIR}/doc/corvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CORVANE_PACKAGING_DIR}/copyright ${CORVANE_PACKAGE_BUILD_DIR}/doc/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/corvane)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvane developers")
set(CPACK_PACKAGE_CONTACT "Corvane developers <packages@corvane.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ask a PostgreSQL database questions in plain English")
# Lines within Debian's 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Corvane writes SQL from a question in plain English and the tables and"
  "columns of a PostgreSQL database. A language model (OpenAI with your own"
  "key, or a local LM Studio server) writes the query; it streams into an"
  "editable box, you run it, and the rows appear in a grid.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CORVANE_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Depends from the shared libraries the programs link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# "Try a sample database" runs Debian's PostgreSQL server, SSH tunnels its
# OpenSSH client; without them the app says what failed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "postgresql, openssh-client")
set(CPACK_DEBIAN_PACKAGE_SECTION database)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
string(JSON CORVANE_HOMEPAGE GET "${BUILD_SETTINGS}" helpSiteUrl)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${CORVANE_HOMEPAGE})
include(CPack)
