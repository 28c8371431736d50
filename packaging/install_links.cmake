# Runs at install time: the links in <prefix>/bin and the desktop entry, which
# names the installed client by its full path.
set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${prefix}/bin")
foreach(program IN LISTS LUMO_PROGRAMS)
  set(link "${prefix}/bin/${program}")
  message(STATUS "Installing: ${link} -> ../${LUMO_APPDIR}/${program}")
  file(REMOVE "${link}")
  # Relative, so the tree can move; the programs resolve it to their real folder.
  file(CREATE_LINK "../${LUMO_APPDIR}/${program}" "${link}" SYMBOLIC)
endforeach()

# Exec quotes the path so a prefix with blanks works. Inside quotes a desktop
# entry escapes \ " ` $ with a backslash, after the string escape that doubles
# every backslash; % is doubled.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/student")
string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
string(REPLACE "\"" "\\\\\"" exec "${exec}")
string(REPLACE "`" "\\\\`" exec "${exec}")
string(REPLACE "\$" "\\\\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(LUMO_EXEC "\"${exec}\"")
set(desktop "${prefix}/share/applications/lumo-student.desktop")
message(STATUS "Installing: ${desktop}")
configure_file("${LUMO_DESKTOP_IN}" "${desktop}" @ONLY)
