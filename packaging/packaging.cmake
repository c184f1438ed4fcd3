# Install rules (make install) and the Debian package (make deb, CPack's DEB
# generator over the same rules). Paths inside the installed files (the unit's
# ExecStart, the autostart entry's Exec) are written at install time from the
# prefix in effect then: /usr/local for make install, /usr for the package, so
# one build tree serves both. The program finds its window module relative to
# itself (bin/../KEVO_MODULE_SUBDIR), so the binary carries no prefix either.

include(GNUInstallDirs)

set(KEVO_PKG_SRC ${CMAKE_SOURCE_DIR}/packaging)
set(KEVO_PKG_OUT ${CMAKE_BINARY_DIR}/packaging)

# The man page and the changelog ship compressed, as Debian wants them;
# -n keeps the time stamp out, so the bytes depend on the text only.
find_program(KEVO_GZIP gzip REQUIRED)
set(KEVO_PKG_GENERATED ${KEVO_PKG_OUT}/kevo-proxy.1.gz ${KEVO_PKG_OUT}/changelog.gz)
add_custom_command(OUTPUT ${KEVO_PKG_OUT}/kevo-proxy.1.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KEVO_PKG_OUT}
  COMMAND ${KEVO_GZIP} -9n -c ${KEVO_PKG_SRC}/kevo-proxy.1 > ${KEVO_PKG_OUT}/kevo-proxy.1.gz
  DEPENDS ${KEVO_PKG_SRC}/kevo-proxy.1)
add_custom_command(OUTPUT ${KEVO_PKG_OUT}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KEVO_PKG_OUT}
  COMMAND ${KEVO_GZIP} -9n -c ${KEVO_PKG_SRC}/changelog > ${KEVO_PKG_OUT}/changelog.gz
  DEPENDS ${KEVO_PKG_SRC}/changelog)
add_custom_target(kevo_package_files ALL DEPENDS ${KEVO_PKG_GENERATED})

# make install and make deb build only what they ship, not every test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS kevo-proxy RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kevo-proxy-gtk)
  install(TARGETS kevo-proxy-gtk LIBRARY DESTINATION ${KEVO_MODULE_SUBDIR})
endif()

install(CODE "
  set(KEVO_EXE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kevo-proxy\")
  configure_file(\"${KEVO_PKG_SRC}/kevo-proxy.service.in\" \"${KEVO_PKG_OUT}/kevo-proxy.service\" @ONLY)
  configure_file(\"${KEVO_PKG_SRC}/kevo-proxy-autostart.desktop.in\"
                 \"${KEVO_PKG_OUT}/autostart/kevo-proxy.desktop\" @ONLY)
")
install(FILES ${KEVO_PKG_OUT}/kevo-proxy.service DESTINATION lib/systemd/user)
install(FILES ${KEVO_PKG_OUT}/autostart/kevo-proxy.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kevo-proxy/autostart)
install(FILES ${KEVO_PKG_SRC}/kevo-proxy.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KEVO_PKG_SRC}/icons/kevo-proxy.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${KEVO_PKG_SRC}/icons/kevo-proxy-${size}.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME kevo-proxy.png)
endforeach()
install(FILES ${KEVO_PKG_OUT}/kevo-proxy.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KEVO_PKG_SRC}/copyright ${KEVO_PKG_OUT}/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kevo-proxy)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kevo-proxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/deb)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(KEVO_DEB_MAINTAINER "KEVO Proxy maintainers <maintainers@users.noreply.c-seed-1e73a3cc.example>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KEVO_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local proxy that trims what AI coding agents resend")
set(CPACK_PACKAGE_DESCRIPTION
  "KEVO Proxy sits between AI coding agents and the language-model servers they\n\
call. It forwards each request to a named upstream and streams the reply back,\n\
shrinking the conversation on the way: secrets masked, stale tool outputs\n\
digested, duplicates dropped, old reasoning stripped. It keeps counters, a\n\
response cache, a daily savings history and an archive of pruned originals,\n\
with a control panel in a desktop window or a browser.\n\
.\n\
The package holds a systemd user unit that runs it headless at login:\n\
systemctl --user enable --now kevo-proxy")
# Depends computed from the binaries (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
