# Runs last in `cmake --install` (never in the package): writes the list of
# what this installation put under the prefix, and the script that removes
# exactly that, to <prefix>/<appdir>/.
set(appdir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${LUMO_APPDIR}")
set(manifest "${appdir}/install_manifest.txt")
set(script "${appdir}/uninstall")
message(STATUS "Installing: ${script}")
configure_file("${LUMO_UNINSTALL_IN}" "${script}" @ONLY)
file(CHMOD "${script}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${script}" "${manifest}")
list(REMOVE_DUPLICATES CMAKE_INSTALL_MANIFEST_FILES)
set(lines "")
foreach(f IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  # Paths as they will be once in place, without a staging DESTDIR.
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    string(REPLACE "$ENV{DESTDIR}" "" f "${f}")
  endif()
  string(APPEND lines "${f}\n")
endforeach()
message(STATUS "Installing: ${manifest}")
file(WRITE "${manifest}" "${lines}")
