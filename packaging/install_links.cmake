# Runs at install time: the command in <prefix>/bin and the desktop entry,
# which names that command by its full path.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${prefix}/bin")
set(link "${prefix}/bin/${LUMO_COMMAND}")
message(STATUS "Installing: ${link} -> ../${LUMO_APPDIR}/${LUMO_CLIENT}")
file(REMOVE "${link}")
# Relative, so the tree can move; the programs resolve it to their real folder.
file(CREATE_LINK "../${LUMO_APPDIR}/${LUMO_CLIENT}" "${link}" SYMBOLIC)
# Earlier installations named the commands plainly; their links go.
foreach(old student updater)
  if(IS_SYMLINK "${prefix}/bin/${old}")
    file(READ_SYMLINK "${prefix}/bin/${old}" target)
    if(target STREQUAL "../${LUMO_APPDIR}/${old}")
      message(STATUS "Removing: ${prefix}/bin/${old}")
      file(REMOVE "${prefix}/bin/${old}")
    endif()
  endif()
endforeach()

# Exec quotes the path so a prefix with blanks works. Inside quotes a desktop
# entry escapes \ " ` $ with a backslash, after the string escape that doubles
# every backslash; % is doubled.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/${LUMO_COMMAND}")
string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
string(REPLACE "\"" "\\\\\"" exec "${exec}")
string(REPLACE "`" "\\\\`" exec "${exec}")
string(REPLACE "\$" "\\\\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(LUMO_EXEC "\"${exec}\"")
set(desktop "${prefix}/share/applications/${LUMO_APP_ID}.desktop")
message(STATUS "Installing: ${desktop}")
configure_file("${LUMO_DESKTOP_IN}" "${desktop}" @ONLY)
# Earlier installations named the entry after the command; theirs for this
# prefix goes (another prefix's or the user's own stays).
set(old_desktop "${prefix}/share/applications/${LUMO_COMMAND}.desktop")
if(EXISTS "${old_desktop}")
  file(STRINGS "${old_desktop}" old_exec REGEX "^Exec=")
  if(old_exec STREQUAL "Exec=${LUMO_EXEC}")
    message(STATUS "Removing: ${old_desktop}")
    file(REMOVE "${old_desktop}")
  endif()
endif()
# In the list that `cmake --install` keeps, so the uninstall removes them too.
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}" "${desktop}")
