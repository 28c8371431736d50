# Installation. `cmake --install` installs for one user (default prefix
# ~/.local); `cpack -G DEB` makes the Debian package (prefix /usr) from the
# same rules plus the component "package". Either way the programs and what
# ships beside them go to <prefix>/lib/lumo/, where each finds "skin" beside
# its own executable; <prefix>/bin/lumo-student leads to the client, a
# desktop entry with its icons puts the client in the desktop's menu, and the
# manual pages and AppStream metainfo go to share/. A per-user installation
# also gets <prefix>/lib/lumo/uninstall, which removes what it installed.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Installation prefix (per user)" FORCE)
endif()
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME program)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(LUMO_INSTALL_APPDIR lib/lumo)
set(LUMO_MAINTAINER "Lumo maintainers <maintainers@fenmorik-class.example>")
# Where the project's pages and docs/ pictures are published (AppStream).
set(LUMO_HOMEPAGE "https://fenmorik-class.example/lumo-student/" CACHE STRING "The project's home page")
set(LUMO_DOCS_URL "https://fenmorik-class.example/lumo-student/docs" CACHE STRING "Where docs/ is published")
set(lumo_installed_programs student)
if(TARGET updater)
  list(APPEND lumo_installed_programs updater)
endif()

install(TARGETS ${lumo_installed_programs} RUNTIME DESTINATION ${LUMO_INSTALL_APPDIR})
# The web view module, loaded from modules/ beside the client when the first
# page is shown.
install(TARGETS lumo_web_view LIBRARY DESTINATION ${LUMO_INSTALL_APPDIR}/modules)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/skin DESTINATION ${LUMO_INSTALL_APPDIR})
# The question page's template sits beside the programs, not in skin/.
install(FILES ${PROJECT_SOURCE_DIR}/skin/template.html DESTINATION ${LUMO_INSTALL_APPDIR})
foreach(size 48 128 256)
  install(FILES ${PROJECT_SOURCE_DIR}/skin/icon/lumo-student-${size}.png
    DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME lumo-student.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/skin/icon/lumo-student.svg DESTINATION share/icons/hicolor/scalable/apps)

# Generated from the version: the manual pages and the Debian changelog
# (compressed as Debian wants them, without a time stamp), and the AppStream
# metainfo.
execute_process(COMMAND date -u -R -d ${LUMO_RELEASE_DATE}
  OUTPUT_VARIABLE LUMO_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
set(lumo_generated ${CMAKE_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${lumo_generated}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/lumo-student.1.in ${lumo_generated}/lumo-student.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/lumo-student.conf.5.in ${lumo_generated}/lumo-student.conf.5 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/metainfo.xml.in
  ${lumo_generated}/${LUMO_APP_ID}.metainfo.xml @ONLY)
set(lumo_compressed)
foreach(name changelog lumo-student.1 lumo-student.conf.5)
  add_custom_command(OUTPUT ${lumo_generated}/${name}.gz
    COMMAND gzip -9 -n -c ${lumo_generated}/${name} > ${lumo_generated}/${name}.gz
    DEPENDS ${lumo_generated}/${name}
    COMMENT "Compressing ${name}")
  list(APPEND lumo_compressed ${lumo_generated}/${name}.gz)
endforeach()
add_custom_target(lumo_packaging_files ALL DEPENDS ${lumo_compressed})
install(FILES ${lumo_generated}/lumo-student.1.gz DESTINATION share/man/man1)
install(FILES ${lumo_generated}/lumo-student.conf.5.gz DESTINATION share/man/man5)
install(FILES ${lumo_generated}/${LUMO_APP_ID}.metainfo.xml DESTINATION share/metainfo)

install(CODE "
  set(LUMO_COMMAND lumo-student)
  set(LUMO_APP_ID ${LUMO_APP_ID})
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
# What Debian asks of every package: the licences in machine-readable form
# and the changelog.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${lumo_generated}/changelog.gz
  DESTINATION share/doc/lumo-student COMPONENT package EXCLUDE_FROM_ALL)

# Last, and only in `cmake --install` (cpack leaves the component out): the
# list of what was installed and <prefix>/lib/lumo/uninstall, which removes
# exactly that. `cmake --build build --target uninstall` runs it for the
# configured prefix.
install(CODE "
  set(LUMO_APPDIR \"${LUMO_INSTALL_APPDIR}\")
  set(LUMO_UNINSTALL_IN \"${PROJECT_SOURCE_DIR}/packaging/uninstall.in\")
  include(\"${PROJECT_SOURCE_DIR}/packaging/write_manifest.cmake\")
" COMPONENT manifest)
add_custom_target(uninstall
  COMMAND sh "${CMAKE_INSTALL_PREFIX}/${LUMO_INSTALL_APPDIR}/uninstall"
  COMMENT "Removing what `cmake --install` put under ${CMAKE_INSTALL_PREFIX}"
  VERBATIM)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lumo-student)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${LUMO_MAINTAINER}")
# The synopsis; the long description below goes on from it without repeating it.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "classroom client for answering questions with a digital pen")
# CPack indents each line by one space and turns an empty line into " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The pupil's side of a classroom answering service. Pupils sign in with
their phone number, see today's lessons and enter one; in class each
question the teacher pushes appears beside a ruled page, and what the pupil
writes on paper with the pen is drawn there and sent to the classroom
server as it is written. A dropped link or an unplugged pen loses no
stroke: the client rejoins the lesson by itself.

Each school sets the addresses of its service in /etc/lumo/student.conf.
The windows are in Chinese.")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${LUMO_HOMEPAGE}")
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
