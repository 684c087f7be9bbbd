# Install rules: the programs, their man pages (gzip -9n, as Debian ships them), the README,
# the example server configuration and the server's systemd unit.
#   cmake --install build/release --prefix P
# The server's pieces are installed only where they exist, so this file works with or without
# the server in the tree.

include(GNUInstallDirs)

set(PELORIN_DOC_DIR "${CMAKE_INSTALL_DATADIR}/doc/pelorin")
# Debian's place for units of packaged services, below the prefix (/usr/lib/systemd/system).
set(PELORIN_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the server's systemd unit goes, relative to the install prefix")

# Everything that gets installed, built by one target: packaging then compiles no tests.
add_custom_target(install_contents)
install(TARGETS pelorin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
add_dependencies(install_contents pelorin)
if(TARGET pelorin-server)
  install(TARGETS pelorin-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  add_dependencies(install_contents pelorin-server)
endif()

# Man pages: the client's carries the build-time defaults, so it is filled in first.
set(PELORIN_VERSION "${PROJECT_VERSION}")
configure_file(docs/man/pelorin.1 man/pelorin.1 @ONLY)
set(man_sources "${CMAKE_CURRENT_BINARY_DIR}/man/pelorin.1")
if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/docs/man/pelorin-server.1")
  list(APPEND man_sources "${CMAKE_CURRENT_SOURCE_DIR}/docs/man/pelorin-server.1")
endif()
set(man_pages)
foreach(page ${man_sources})
  get_filename_component(name "${page}" NAME)
  set(compressed "${CMAKE_CURRENT_BINARY_DIR}/man/${name}.gz")
  add_custom_command(OUTPUT "${compressed}"
                     COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" "${page}" "${compressed}"
                     DEPENDS "${page}" VERBATIM)
  list(APPEND man_pages "${compressed}")
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_pages})
add_dependencies(install_contents man_pages)
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES README.md packaging/copyright DESTINATION ${PELORIN_DOC_DIR})
foreach(doc docs/self-hosting.md packaging/pelorin-server.conf)
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${doc}")
    install(FILES "${doc}" DESTINATION ${PELORIN_DOC_DIR})
  endif()
endforeach()

if(TARGET pelorin-server)
  install(FILES packaging/pelorin-server.service DESTINATION ${PELORIN_SYSTEMD_UNIT_DIR})
  # The server's configuration as the package's conffile. /etc lies outside any prefix, so only
  # the package asks for this component (cmake/Package.cmake); `cmake --install` leaves it out.
  install(FILES packaging/pelorin-server.conf DESTINATION /etc/pelorin-server
          COMPONENT conffiles EXCLUDE_FROM_ALL)
endif()
