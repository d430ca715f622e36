# The .rpm: made by cpack's RPM generator from rpmbuild's recipe in the tree
# (packaging/rpm/digitsum.rpmbuild.in), which cpack fills in with the variables
# below and rpmbuild reads.
set(CPACK_RPM_USER_BINARY_SPECFILE ${PROJECT_SOURCE_DIR}/packaging/rpm/digitsum.rpmbuild.in)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${DIGITSUM_LONG_TEXT}")
set(CPACK_DIGITSUM_MAINTAINER "${DIGITSUM_MAINTAINER}")

# rpm's changelog holds the entries of Debian's (packaging/debian/changelog),
# newest first as there: for each, the date, the maintainer and the
# version-release, then its items. The Debian revision, the number of the
# packaging's own changes, stands for rpm's release (rpmlint holds the
# newest to the package's); an entry without one, of the days before the
# packages carried one, has the version alone, so that no two entries name
# the same version-release.
function(digitsum_rpm_changelog out_var)
  set(changelog_file ${PROJECT_SOURCE_DIR}/packaging/debian/changelog)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog_file})
  file(READ ${changelog_file} text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(changelog "")
  set(version "")
  set(items "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^)]+)\\)")
      set(version "${CMAKE_MATCH_1}")
      set(items "")
    elseif(line MATCHES "^  \\* (.*)$")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)$")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+>)  ([A-Z][a-z][a-z]), ([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      if(NOT version OR NOT items)
        message(FATAL_ERROR "${changelog_file}: an entry without a version or items ends at '${line}'")
      endif()
      if(changelog)
        string(APPEND changelog "\n")
      endif()
      string(APPEND changelog "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} ${CMAKE_MATCH_5} "
                              "${CMAKE_MATCH_1} - ${version}\n${items}")
      set(version "")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "${changelog_file}: a line of no known kind: '${line}'")
    endif()
  endforeach()
  if(NOT changelog)
    message(FATAL_ERROR "${changelog_file} holds no entry")
  endif()
  string(STRIP "${changelog}" changelog)
  set(${out_var} "${changelog}" PARENT_SCOPE)
endfunction()
digitsum_rpm_changelog(CPACK_DIGITSUM_RPM_CHANGELOG)

# The source package's recipe, with the same name, version and release as
# the .rpm (packaging/rpm/digitsum-source.rpmbuild.in), under the name that
# rpm gives a recipe in a source package; scripts/release.sh takes it from
# the default build.
configure_file(${PROJECT_SOURCE_DIR}/packaging/rpm/digitsum-source.rpmbuild.in
               ${PROJECT_BINARY_DIR}/digitsum-source.rpmbuild @ONLY)
