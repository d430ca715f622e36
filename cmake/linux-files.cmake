# The Linux install and what each family's package adds to it, as
# components: the program and its man page (program); the licence as
# Debian's machine-readable copyright file (documents, which a plain install
# takes too); the changelog as changelog.gz (changelog, for a plain install);
# the same changelog as changelog.Debian.gz, the name of a Debian package
# with a revision, and lintian's notes (debian); the licence and the README
# where rpm distributions keep them (rpm); the README and the licence beside
# the program in the archive for any other Linux (archive). Compressed texts are made as Debian makes
# them: gzip -9n keeps no name or time stamp, so the same text gives the
# same bytes.
find_program(DIGITSUM_GZIP NAMES gzip REQUIRED)

# The copyright file is the source package's own (packaging/debian/copyright,
# which a Debian build installs as it stands), and the .deb and the plain
# install take it as it is. It must hold the licence's terms as LICENSE
# words them: the copyright line apart, the paragraphs indented and parted
# by " ." lines, and the maintainer as the upstream contact.
set(debian_copyright_file ${PROJECT_SOURCE_DIR}/packaging/debian/copyright)
function(digitsum_check_debian_copyright copyright_file)
  set(licence_file ${PROJECT_SOURCE_DIR}/LICENSE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${licence_file} ${copyright_file})
  file(READ ${licence_file} licence)
  if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*)$")
    message(FATAL_ERROR "LICENSE holds no copyright line followed by the MIT terms")
  endif()
  set(holder "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" terms)
  string(REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REPLACE "\n" "\n " terms "${terms}")
  file(READ ${copyright_file} copyright)
  string(FIND "${copyright}" "\nUpstream-Contact: ${DIGITSUM_MAINTAINER}\n" contact_at)
  string(FIND "${copyright}" "\nFiles: *\nCopyright: ${holder}\nLicense: Expat\n ${terms}\n"
         terms_at)
  if(contact_at LESS 0 OR terms_at LESS 0)
    message(FATAL_ERROR "${copyright_file} does not name ${DIGITSUM_MAINTAINER} as the upstream "
                        "contact, or does not hold the copyright line and the terms of LICENSE")
  endif()
endfunction()
digitsum_check_debian_copyright(${debian_copyright_file})

set(documents_dir ${PROJECT_BINARY_DIR}/doc)
# Ninja makes an output's folder, Make does not.
file(MAKE_DIRECTORY ${documents_dir})

# The .deb's version is the changelog's.
set(changelog_file ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog_file})
file(STRINGS ${changelog_file} changelog_top LIMIT_COUNT 1)
set(debian_version ${PROJECT_VERSION}-${DIGITSUM_DEBIAN_REVISION})
if(NOT changelog_top MATCHES "^${PROJECT_NAME} \\(${debian_version}\\) ")
  message(FATAL_ERROR "${changelog_file} begins with '${changelog_top}', not with the version "
                      "${debian_version} (the top CMakeLists.txt and DIGITSUM_DEBIAN_REVISION in "
                      "cmake/packaging.cmake)")
endif()

set(compressed)
foreach(document doc/digitsum.1 packaging/debian/changelog)
  get_filename_component(name ${document} NAME)
  set(packed ${documents_dir}/${name}.gz)
  add_custom_command(OUTPUT ${packed}
    COMMAND ${DIGITSUM_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${document} > ${packed}
    DEPENDS ${PROJECT_SOURCE_DIR}/${document}
    COMMENT "Compressing ${document}" VERBATIM)
  list(APPEND compressed ${packed})
endforeach()
add_custom_target(digitsum_documents ALL DEPENDS ${compressed})

install(TARGETS digitsum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${documents_dir}/digitsum.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT program)
install(FILES ${debian_copyright_file} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT documents)
install(FILES ${documents_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT changelog)
install(FILES ${documents_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        RENAME changelog.Debian.gz COMPONENT debian EXCLUDE_FROM_ALL)
# Lintian's notes on this package, for the package alone.
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME digitsum COMPONENT debian EXCLUDE_FROM_ALL)
# rpm marks these two as the package's documentation and licence
# (packaging/rpm/digitsum.rpmbuild.in).
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT rpm EXCLUDE_FROM_ALL)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME} COMPONENT rpm
        EXCLUDE_FROM_ALL)
install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT archive
        EXCLUDE_FROM_ALL)
