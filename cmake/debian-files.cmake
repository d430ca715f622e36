# The Linux install: the program, its man page, and the documents Debian
# asks of a package (the licence as a machine-readable copyright file, and
# the changelog), compressed as Debian does: gzip -9n keeps no name or time
# stamp, so the same text gives the same bytes.
find_program(DIGITSUM_GZIP NAMES gzip REQUIRED)

set(DIGITSUM_LONG_TEXT
  "digitsum asks for three whole numbers, a lower bound, an upper bound and a
target sum, and lists every number of the range whose four decimal parts
(thousands, hundreds, tens and ones) add up to the target, then how many
there were. All of its values are 16-bit. It is a static program that
carries no C library.")

# The copyright file holds the licence's terms as LICENSE words them: the
# copyright line apart, the paragraphs indented and parted by " ." lines.
function(digitsum_debian_copyright output)
  set(licence_file ${PROJECT_SOURCE_DIR}/LICENSE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${licence_file})
  file(READ ${licence_file} licence)
  if(NOT licence MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(Permission is hereby granted.*)$")
    message(FATAL_ERROR "LICENSE holds no copyright line followed by the MIT terms")
  endif()
  set(DIGITSUM_COPYRIGHT "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" terms)
  string(REPLACE "\n\n" "\n.\n" terms "${terms}")
  string(REPLACE "\n" "\n " terms "${terms}")
  set(DIGITSUM_LICENCE_TERMS " ${terms}")
  configure_file(${PROJECT_SOURCE_DIR}/doc/copyright.in ${output} @ONLY)
endfunction()

set(debian_dir ${PROJECT_BINARY_DIR}/doc)
digitsum_debian_copyright(${debian_dir}/copyright)

set(compressed)
foreach(document doc/digitsum.1 doc/changelog)
  get_filename_component(name ${document} NAME)
  set(packed ${debian_dir}/${name}.gz)
  add_custom_command(OUTPUT ${packed}
    COMMAND ${DIGITSUM_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${document} > ${packed}
    DEPENDS ${PROJECT_SOURCE_DIR}/${document}
    COMMENT "Compressing ${document}" VERBATIM)
  list(APPEND compressed ${packed})
endforeach()
add_custom_target(digitsum_documents ALL DEPENDS ${compressed})

install(TARGETS digitsum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${debian_dir}/digitsum.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT program)
install(FILES ${debian_dir}/copyright ${debian_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT program)
# Lintian's notes on this package, for the package alone.
install(FILES doc/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME digitsum COMPONENT debian EXCLUDE_FROM_ALL)
