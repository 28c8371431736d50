# Installation. `cmake --install` installs for one user (default prefix
# ~/.local); `cpack -G DEB` makes the Debian package (prefix /usr) from the
# same rules plus the component "package". Either way the programs and what
# ships beside them go to <prefix>/lib/lumo/, where each finds "skin" beside
# its own executable; <prefix>/bin/lumo-student leads to the client, and a
# desktop entry with its icons puts the client in the desktop's menu.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Installation prefix (per user)" FORCE)
endif()
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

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
foreach(size 48 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/skin/icon/lumo-student-${size}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME lumo-student.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/skin/icon/lumo-student.svg DESTINATION share/icons/hicolor/scalable/apps)
install(CODE "
  set(LUMO_COMMAND lumo-student)
  set(LUMO_CLIENT student)
  set(LUMO_APPDIR \"${LUMO_INSTALL_APPDIR}\")
  set(LUMO_DESKTOP_IN \"${PROJECT_SOURCE_DIR}/packaging/lumo-student.desktop.in\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/install_links.cmake\")
")

# Only in the package: the administrator's configuration file (a commented
# example, kept as a conffile) and the marker that tells the client its
# installation is the package manager's to update.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/student.conf DESTINATION /etc/lumo
  COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/packaged DESTINATION ${LUMO_INSTALL_APPDIR}
  COMPONENT package EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumo-student)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Lumo maintainers <maintainers@fenmorik-class.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "classroom client: answer the teacher's questions with a digital pen")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "classroom client: answer the teacher's questions with a digital pen
 The pupil signs in, follows today's lessons and, in class, answers the
 questions the teacher pushes by writing with the digital pen. Each school
 sets the addresses of its service in /etc/lumo/student.conf.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
# Unspecified: install rules written elsewhere without a component.
set(CPACK_COMPONENTS_ALL program package Unspecified)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages come from the programs themselves; the CJK font and
# the desktop opener are used without being linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${LUMO_INSTALL_APPDIR}")
# libcurl is loaded when the first request goes out, so the programs' own
# dependencies do not name it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-noto-cjk, libcurl4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES ON)
include(CPack)

# Installs into a temporary prefix and starts the installed client from another folder.
add_test(NAME install_test
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/install_test.sh ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR})
set_tests_properties(install_test PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
# Builds the Debian package into a temporary folder and checks what it holds.
add_test(NAME package_test
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/package_test.sh ${CMAKE_CPACK_COMMAND} ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
set_tests_properties(package_test PROPERTIES TIMEOUT 600)
