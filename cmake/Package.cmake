# The Debian package, built by CPack from the install rules (cmake/Install.cmake):
#   cmake --build --preset release --target install_contents
#   cpack --config build/release/CPackConfig.cmake -B build/release/package
# gives pelorin_<version>_amd64.deb (scripts/package-test does this and checks the result). Its
# library Depends are computed by dpkg-shlibdeps from what the binaries really link, never typed
# by hand; only the maintainer scripts' adduser is named here.

set(PELORIN_MAINTAINER "pelorin developers <developers@pelorin.example>")

# Debian wants a changelog beside the copyright file, even for a package built this way. Its
# date honours SOURCE_DATE_EPOCH, for reproducible packages.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog" CONTENT
"pelorin (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${PELORIN_MAINTAINER}  ${changelog_date}
")
set(changelog_gz "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz")
add_custom_command(OUTPUT "${changelog_gz}"
                   COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\""
                           "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog" "${changelog_gz}"
                   DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog" VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS "${changelog_gz}")
add_dependencies(install_contents debian_changelog)
install(FILES "${changelog_gz}" DESTINATION ${PELORIN_DOC_DIR})

# cpack installs what is built and builds nothing itself (else it would compile every test).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pelorin)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "pelorin developers")
set(CPACK_PACKAGE_CONTACT "${PELORIN_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PELORIN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "publish a local web app through a tunnel server
The client, pelorin, makes a web application running on this machine
reachable under a public HTTPS address. It keeps one WebSocket connection
to a tunnel server, replays the HTTP requests that reach the public address
against the local application, and shows a live terminal dashboard of the
traffic (or, with -plain, only prints the public URL).
.
The server, pelorin-server, is the other end: it accepts tunnel clients
with a token, routes public HTTP requests to them by subdomain, logs each
request and exports Prometheus metrics. It can run alone or as a fleet
behind nginx; a hardened systemd unit is included.")

# Everything the install rules install, and the conffile under /etc, which only the package has.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
if(TARGET pelorin-server)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};conffiles;/")
  # The maintainer scripts set the server up: its system user (adduser), the tokens file, the
  # unit enabled but not started; they stop it on removal and clean up on purge.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS adduser)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
      "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles"
      "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst"
      "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm"
      "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm")
endif()

set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/PackageStrip.cmake")
include(CPack)
