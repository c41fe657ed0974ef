# What a system administrator installs: man pages made from the programs' own --help, the page's
# JavaScript client and its demonstration, a systemd user unit for headless use, and a Debian
# package of it all (cpack -G DEB) that takes pcscd and the CCID driver from the system.

find_program(HELP2MAN help2man)
find_program(GZIP gzip)
set(tal_man_names
  "taljscard=serve tachograph cards and download keys to the transport web application"
  "taljscard-download=download the tachograph card in a PC/SC reader into a file"
  "taljscard-page=play the web page against a running taljscard"
  "tacho-card-sim=emulate a tachograph card in a virtual PC/SC reader")
if(HELP2MAN AND GZIP)
  set(tal_man_pages)
  foreach(entry IN LISTS tal_man_names)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 tool)
    list(GET parts 1 summary)
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1)
    add_custom_command(OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
        ${HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=${summary}"
        --version-string=${PROJECT_VERSION} --source=TalJsCard --output=${page}
        $<TARGET_FILE:${tool}>
      COMMAND ${GZIP} -9nf ${page}
      DEPENDS ${tool}
      COMMENT "Manual page of ${tool}")
    list(APPEND tal_man_pages ${page}.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${tal_man_pages})
  install(FILES ${tal_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

if(GZIP)
  set(tal_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${tal_changelog}
    COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/data/changelog > ${tal_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/data/changelog)
  add_custom_target(changelog ALL DEPENDS ${tal_changelog})
  install(FILES ${tal_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/taljscard)
endif()

install(FILES web/taljscard.js DESTINATION ${CMAKE_INSTALL_DATADIR}/taljscard/web)
install(FILES web/demo/index.html web/demo/demo.js web/demo/demo.css
  DESTINATION ${CMAKE_INSTALL_DATADIR}/taljscard/web/demo)
install(FILES data/taljscard.service DESTINATION lib/systemd/user)
install(FILES data/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/taljscard)

set(CPACK_PACKAGE_NAME taljscard)
set(CPACK_PACKAGE_VENDOR "TalJsCard")
set(CPACK_PACKAGE_CONTACT "TalJsCard developers <taljscard@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "tachograph cards and download keys for the transport web application")
set(CPACK_PACKAGE_DESCRIPTION "A resident program that lets the transport company's web
application read EU digital tachograph cards (first generation, driver and
workshop) from PC/SC readers and collect the files of USB download keys,
through a local HTTP JSON service.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link come from dpkg-shlibdeps; the smart-card service and the
# reader driver are the system's, and the PC/SC library (loaded at run time) too.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pcscd, libccid, libpcsclite1, libqt6svg6")
# The autostart entry under /etc is the administrator's to change (or empty, to keep the program
# from starting with every session): a configuration file that upgrades keep.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/data/conffiles)
include(CPack)
