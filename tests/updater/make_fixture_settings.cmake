# cmake -P helper: a fresh minisign key pair for the update tests (no
# password) and updater settings that point at the tests' loopback server
# and trust that key (and the same for a package-managed build). Runs at build time; nothing of it is checked in.
#   -DMINISIGN=... -DOUT=folder -DPORT=n -DTEMPLATE=updater_settings.cpp.in

file(MAKE_DIRECTORY ${OUT})
execute_process(
  COMMAND ${MINISIGN} -G -W -f -p ${OUT}/key.pub -s ${OUT}/key.key
  OUTPUT_QUIET
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND base64 -w0 ${OUT}/key.pub
  OUTPUT_VARIABLE UPDATER_PUBLIC_KEY
  COMMAND_ERROR_IS_FATAL ANY)
set(UPDATE_MANIFEST_URL "http://127.0.0.1:${PORT}/updates.json")
set(UPDATED_BY_PACKAGE_MANAGER false)
configure_file(${TEMPLATE} ${OUT}/updater_settings.cpp @ONLY)
# The same, for a build whose updates come from the package manager.
set(UPDATED_BY_PACKAGE_MANAGER true)
configure_file(${TEMPLATE} ${OUT}/updater_settings_packaged.cpp @ONLY)
