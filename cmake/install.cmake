# What `cmake --install` puts where, and the Debian package built from it by CPack.
# Relative destinations go under the install prefix; the fixed system places (the configuration
# the program searches last, the systemd unit, logrotate) are absolute and honour DESTDIR.
include(GNUInstallDirs)

set(KAVRIK_DIST_DIR ${CMAKE_CURRENT_LIST_DIR}/../dist)
set(KAVRIK_MAN_DIR ${CMAKE_CURRENT_LIST_DIR}/../man)
set(KAVRIK_EXAMPLES_DIR ${CMAKE_CURRENT_LIST_DIR}/../examples)

find_package(PkgConfig QUIET)
set(_kavrik_unit_dir "")
if(PKG_CONFIG_FOUND)
  pkg_get_variable(_kavrik_unit_dir systemd systemdsystemunitdir)
endif()
if(NOT _kavrik_unit_dir)
  set(_kavrik_unit_dir lib/systemd/system)
endif()
set(KAVRIK_SYSTEMD_UNIT_DIR ${_kavrik_unit_dir} CACHE PATH "Where kavrik.service is installed")
set(KAVRIK_LOGROTATE_DIR /etc/logrotate.d CACHE PATH "Where the logrotate file is installed")
# The program's own search ends at /etc/kavrik/config.json, whatever the prefix.
set(KAVRIK_CONFIG_DIR /etc/kavrik CACHE PATH "Where the default configuration is installed")

# The hardening Debian builds its packages with: fortified libc calls where the optimiser can
# check them, and bindings resolved at start-up so the relocations can be read-only.
if(NOT KAVRIK_SANITIZE AND NOT KAVRIK_FUZZ)
  target_compile_definitions(kavrik_src_flags INTERFACE
                             $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  target_link_options(kavrik PRIVATE -Wl,-z,relro -Wl,-z,now)
  target_link_options(kavrik-check PRIVATE -Wl,-z,relro -Wl,-z,now)
endif()

# kavrik-check beside kavrik: its search for the configuration looks next to the program too.
install(TARGETS kavrik kavrik-check RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages, compressed as Debian installs them; man reads them either way.
find_program(KAVRIK_GZIP gzip REQUIRED)
set(_kavrik_man_gz "")
foreach(page kavrik.1 kavrik-check.1 kavrik.json.5)
  string(REGEX MATCH "[0-9]$" section ${page})
  set(gz ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
                     COMMAND ${KAVRIK_GZIP} -9nc ${KAVRIK_MAN_DIR}/${page} > ${gz}
                     DEPENDS ${KAVRIK_MAN_DIR}/${page} VERBATIM)
  list(APPEND _kavrik_man_gz ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(kavrik_man ALL DEPENDS ${_kavrik_man_gz})

# The JSON Schema of the configuration, for editors and configuration management.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/../docs/kavrik.schema.json
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The examples with the page their backend serves and the script that makes the pki/ they name
# (a pki/ of the source tree stays behind).
install(DIRECTORY ${KAVRIK_EXAMPLES_DIR}/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.json" PATTERN "README.md" PATTERN "www/*.html"
        PATTERN "make-pki.sh"
        PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE
        PATTERN "pki" EXCLUDE)

install(FILES ${KAVRIK_DIST_DIR}/kavrik.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kavrik)
install(FILES ${KAVRIK_DIST_DIR}/kavrik-check.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kavrik-check)
install(FILES ${KAVRIK_DIST_DIR}/kavrik.logrotate DESTINATION ${KAVRIK_LOGROTATE_DIR}
        RENAME kavrik)

# The unit names the installed binary, so it is written when the prefix is known: at install
# time (CPack installs under its own prefix).
install(CODE "
  set(KAVRIK_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kavrik\")
  set(KAVRIK_CHECK_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kavrik-check\")
  set(KAVRIK_CONFIG \"${KAVRIK_CONFIG_DIR}/config.json\")
  configure_file(\"${KAVRIK_DIST_DIR}/kavrik.service.in\"
                 \"${CMAKE_CURRENT_BINARY_DIR}/dist/kavrik.service\" @ONLY)
")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/dist/kavrik.service
        DESTINATION ${KAVRIK_SYSTEMD_UNIT_DIR})

# An empty tunnel list: nothing listens until the administrator adds a tunnel. An existing
# file is never replaced.
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}${KAVRIK_CONFIG_DIR}/config.json\")
    message(STATUS \"Keeping: \$ENV{DESTDIR}${KAVRIK_CONFIG_DIR}/config.json\")
  else()
    file(INSTALL \"${KAVRIK_DIST_DIR}/config.json\" DESTINATION \"${KAVRIK_CONFIG_DIR}\")
  endif()
")

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
