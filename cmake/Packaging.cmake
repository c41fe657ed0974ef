# What a system administrator installs: man pages made from the programs' own --help, the page's
# JavaScript client and its demonstration, a systemd user unit for headless use, and Debian
# packages (cpack -G DEB): taljscard, which takes pcscd and the CCID driver from the system, and
# taljscard-tools, the card emulator and the page's stand-in, which users do not need.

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
    if(tool STREQUAL "taljscard-page" OR tool STREQUAL "tacho-card-sim")
      install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    else()
      install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
    endif()
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${tal_man_pages})
endif()

if(GZIP)
  set(tal_changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  add_custom_command(OUTPUT ${tal_changelog}
    COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/data/changelog > ${tal_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/data/changelog)
  add_custom_target(changelog ALL DEPENDS ${tal_changelog})
  foreach(package taljscard taljscard-tools)
    set(component program)
    if(package STREQUAL "taljscard-tools")
      set(component tools)
    endif()
    install(FILES ${tal_changelog} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
      COMPONENT ${component})
  endforeach()
endif()

install(FILES web/taljscard.js web/taljscard.d.ts web/package.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/taljscard/web)
install(FILES web/demo/index.html web/demo/demo.js web/demo/demo.css
  DESTINATION ${CMAKE_INSTALL_DATADIR}/taljscard/web/demo)
install(FILES data/taljscard.service DESTINATION lib/systemd/user)
install(FILES data/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/taljscard
  COMPONENT program)
install(FILES data/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/taljscard-tools
  COMPONENT tools)

set(CPACK_PACKAGE_NAME taljscard)
set(CPACK_PACKAGE_VENDOR "TalJsCard")
set(CPACK_PACKAGE_CONTACT "TalJsCard developers <taljscard@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "tachograph cards and download keys for the transport web application")
set(CPACK_PACKAGE_DESCRIPTION "A resident program that lets the transport company's web
application read EU digital tachograph cards (both generations, driver and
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
# The program links Qt's SVG library, so the package that also holds the SVG icon engine comes
# through them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program tools)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_NAME taljscard)
set(CPACK_DEBIAN_PROGRAM_PACKAGE_DEPENDS "pcscd, libccid, libpcsclite1")
# The autostart entry under /etc is the administrator's to change (or empty, to keep the program
# from starting with every session): a configuration file that upgrades keep.
set(CPACK_DEBIAN_PROGRAM_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/data/conffiles)
# Each package's description is whole in its own variable, its first line the synopsis; CPack
# would otherwise put the common summary above both.
set(CPACK_DEBIAN_PROGRAM_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME taljscard-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libpcsclite1")
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS "taljscard, vsmartcard-vpcd")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "tachograph card emulator and page stand-in for testing TalJsCard
tacho-card-sim emulates first- and second-generation tachograph cards in
the virtual PC/SC readers of vsmartcard-vpcd; taljscard-page plays the
transport web application's page against a running taljscard.")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY IGNORE)
include(CPack)
