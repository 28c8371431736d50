# Installation into a per-user prefix (default ~/.local): the programs and what
# ships beside them go to <prefix>/lib/lumo/, where each finds "skin" beside
# its own executable; <prefix>/bin holds links to them, and a desktop entry
# with its icon puts the client in the desktop's menu.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Installation prefix (per user)" FORCE)
endif()

set(LUMO_INSTALL_APPDIR lib/lumo)
set(lumo_installed_programs student)
if(TARGET updater)
  list(APPEND lumo_installed_programs updater)
endif()

install(TARGETS ${lumo_installed_programs} RUNTIME DESTINATION ${LUMO_INSTALL_APPDIR})
# The web view module, loaded beside the client when the first page is shown.
install(TARGETS lumo_web_view LIBRARY DESTINATION ${LUMO_INSTALL_APPDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/skin DESTINATION ${LUMO_INSTALL_APPDIR})
# The question page's template sits beside the programs, not in skin/.
install(FILES ${PROJECT_SOURCE_DIR}/skin/template.html DESTINATION ${LUMO_INSTALL_APPDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lumo-student-48.png
  DESTINATION share/icons/hicolor/48x48/apps RENAME lumo-student.png)
install(FILES ${PROJECT_SOURCE_DIR}/skin/login/logo.png DESTINATION share/pixmaps RENAME lumo-student.png)
install(CODE "
  set(LUMO_PROGRAMS \"${lumo_installed_programs}\")
  set(LUMO_APPDIR \"${LUMO_INSTALL_APPDIR}\")
  set(LUMO_DESKTOP_IN \"${PROJECT_SOURCE_DIR}/packaging/lumo-student.desktop.in\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/install_links.cmake\")
")

# Installs into a temporary prefix and starts the installed client from another folder.
add_test(NAME install_test
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
set_tests_properties(install_test PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
