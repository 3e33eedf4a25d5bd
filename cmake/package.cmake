# The Debian package: `cpack -G DEB` in a build directory. It holds what the install rules put
# in place, under /usr, with the Debian metadata from dist/debian/.
set(KAVRIK_DEBIAN_DIR ${CMAKE_CURRENT_LIST_DIR}/../dist/debian)

install(FILES ${KAVRIK_DEBIAN_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(_kavrik_changelog ${CMAKE_CURRENT_BINARY_DIR}/dist/changelog.Debian.gz)
add_custom_command(OUTPUT ${_kavrik_changelog}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/dist
                   COMMAND ${KAVRIK_GZIP} -9nc ${KAVRIK_DEBIAN_DIR}/changelog > ${_kavrik_changelog}
                   DEPENDS ${KAVRIK_DEBIAN_DIR}/changelog VERBATIM)
add_custom_target(kavrik_changelog ALL DEPENDS ${_kavrik_changelog})
install(FILES ${_kavrik_changelog} DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavrik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kavrik maintainers <maintainers@kavrik.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TLS tunnel daemon")
set(CPACK_PACKAGE_DESCRIPTION
    "kavrik listens on TCP endpoints, in plain TCP or in TLS with its own\n"
    "server certificates and client-certificate policy, and relays every\n"
    "accepted connection to a backend, in plain TCP or in TLS with its own\n"
    "trust settings and client certificates. One JSON configuration file\n"
    "lists the tunnels. It fills the place of stunnel, hitch or a TCP-mode\n"
    "HAProxy.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Installed under DESTDIR, so absolute destinations (/etc, the unit directory) land in the
# package, not on this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The libraries (libssl3 among them) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${KAVRIK_DEBIAN_DIR}/conffiles ${KAVRIK_DEBIAN_DIR}/postinst ${KAVRIK_DEBIAN_DIR}/prerm
    ${KAVRIK_DEBIAN_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
