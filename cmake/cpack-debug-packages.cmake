# Run by cpack once it has made the packages. The packages carry the program
# stripped; its debug information goes beside each of them, where each
# family looks for it, so that an error report's addresses can be turned
# into source lines:
#   - the .deb: digitsum-dbgsym_VERSION_ARCH.deb, as debhelper's dh_strip and
#     dh_gencontrol make it, with the debug file under
#     /usr/lib/debug/.build-id/, where gdb looks for it by the program's
#     build ID;
#   - the .rpm: its debuginfo package, made by rpmbuild from the same recipe
#     (packaging/rpm/digitsum.rpmbuild.in), so nothing is done here;
#   - the .tar.gz and the .zip: an archive of the same name ending in -debug.
# The debug file is `objcopy --only-keep-debug` of the program as it was
# linked, whose stripped copy is the one packaged: the program's bytes stay
# as they are, with no .gnu_debuglink added, since the build ID finds the
# file. A Windows program's build ID is the signature of its CodeView
# record, which the debug file keeps; the file goes by the program's name.
if(NOT DEFINED CPACK_DIGITSUM_PROGRAM)
  return()
endif()
if(NOT EXISTS "${CPACK_DIGITSUM_PROGRAM}")
  message(FATAL_ERROR "The program as linked, ${CPACK_DIGITSUM_PROGRAM}, is missing: its debug "
                      "information comes from it")
endif()

# The build ID of an ELF program, in hexadecimal, from readelf's words in
# any locale.
function(digitsum_build_id program out_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CPACK_DIGITSUM_READELF} --notes
                          ${program}
                  OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
  if(NOT notes MATCHES "Build ID: ([0-9a-f]+)")
    message(FATAL_ERROR "${program} has no build ID, by which its debug information is found")
  endif()
  set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# The build ID of a PE image or of its debug file: the signature and age of
# its CodeView record, as objdump shows them in any locale.
function(digitsum_codeview_id image out_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C ${CPACK_DIGITSUM_OBJDUMP} -p ${image}
                  OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
  if(NOT headers MATCHES "\\(format RSDS signature ([0-9a-f]+) age ([0-9]+)")
    message(FATAL_ERROR "${image} has no CodeView record, by which its debug file is told "
                        "apart from another build's")
  endif()
  set(${out_var} ${CMAKE_MATCH_1}-${CMAKE_MATCH_2} PARENT_SCOPE)
endfunction()

# Writes the debug information of the program as linked to FILE, rw-r--r--
# as a file of a package that is not run.
function(digitsum_debug_file file)
  get_filename_component(folder ${file} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  # The debug sections compressed, as dh_strip does it, where they can be:
  # in ELF alone. objcopy writes a time stamp into a PE image's header,
  # SOURCE_DATE_EPOCH, which cpack sets.
  set(compress --compress-debug-sections)
  if(CPACK_DIGITSUM_PROGRAM MATCHES "\\.exe$")
    set(compress "")
  endif()
  execute_process(COMMAND ${CPACK_DIGITSUM_OBJCOPY} --only-keep-debug ${compress}
                          ${CPACK_DIGITSUM_PROGRAM} ${file} COMMAND_ERROR_IS_FATAL ANY)
  file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

# Gives every folder under ROOT rwxr-xr-x, whatever the umask, and every
# entry the time stamp SOURCE_DATE_EPOCH, as every package's files have.
function(digitsum_settle_tree root)
  file(GLOB_RECURSE folders LIST_DIRECTORIES true ${root}/*)
  list(FILTER folders EXCLUDE REGEX "/DEBIAN/")
  foreach(folder IN LISTS folders ITEMS ${root})
    if(IS_DIRECTORY ${folder} AND NOT IS_SYMLINK ${folder})
      file(CHMOD ${folder} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
           GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
  file(GLOB_RECURSE entries LIST_DIRECTORIES true ${root}/*)
  execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} -- ${root} ${entries}
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

# The dbgsym .deb of the .deb PACKAGE: its control fields follow the
# package's own, as dh_gencontrol writes them for the debug symbols it
# builds automatically.
function(digitsum_dbgsym_deb package)
  find_program(DIGITSUM_DPKG_DEB NAMES dpkg-deb)
  if(NOT DIGITSUM_DPKG_DEB)
    message(WARNING "No dpkg-deb here (Debian's dpkg): no dbgsym package for ${package}")
    return()
  endif()
  foreach(field Package Version Architecture Maintainer)
    execute_process(COMMAND ${DIGITSUM_DPKG_DEB} --field ${package} ${field} OUTPUT_VARIABLE value
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${field} "${value}")
  endforeach()
  get_filename_component(output_dir ${package} DIRECTORY)
  set(work ${output_dir}/${Package}-dbgsym.work)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work}/main)
  # The program that the package holds is the one whose debug file this is.
  execute_process(COMMAND ${DIGITSUM_DPKG_DEB} --extract ${package} ${work}/main
                  COMMAND_ERROR_IS_FATAL ANY)
  digitsum_build_id(${work}/main/usr/bin/digitsum packaged_id)
  digitsum_build_id(${CPACK_DIGITSUM_PROGRAM} id)
  if(NOT packaged_id STREQUAL id)
    message(FATAL_ERROR "${package} holds a program of another build (build ID ${packaged_id}, "
                        "not ${id})")
  endif()

  set(root ${work}/root)
  string(SUBSTRING ${id} 0 2 id_folder)
  string(SUBSTRING ${id} 2 -1 id_rest)
  set(debug_file usr/lib/debug/.build-id/${id_folder}/${id_rest}.debug)
  digitsum_debug_file(${root}/${debug_file})
  # The documents are the package's own, as dh_strip links them.
  file(MAKE_DIRECTORY ${root}/usr/share/doc)
  file(CREATE_LINK ${Package} ${root}/usr/share/doc/${Package}-dbgsym SYMBOLIC)
  # dpkg-gencontrol's Installed-Size: a KiB for each folder and link, each
  # file's size in KiB rounded up.
  file(SIZE ${root}/${debug_file} size)
  file(GLOB_RECURSE others LIST_DIRECTORIES true ${root}/*)
  list(LENGTH others entries)
  math(EXPR installed_size "(${size} + 1023) / 1024 + ${entries} - 1")
  file(MD5 ${root}/${debug_file} md5)
  file(MAKE_DIRECTORY ${root}/DEBIAN)
  file(WRITE ${root}/DEBIAN/md5sums "${md5}  ${debug_file}\n")
  file(WRITE ${root}/DEBIAN/control
"Package: ${Package}-dbgsym
Source: ${Package}
Version: ${Version}
Auto-Built-Package: debug-symbols
Architecture: ${Architecture}
Maintainer: ${Maintainer}
Installed-Size: ${installed_size}
Depends: ${Package} (= ${Version})
Section: debug
Priority: optional
Description: debug symbols for ${Package}
Build-Ids: ${id}
")
  foreach(control control md5sums)
    file(CHMOD ${root}/DEBIAN/${control} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  digitsum_settle_tree(${root})
  # The file's name is dpkg's for the package: no epoch, as debhelper names it.
  string(REGEX REPLACE "^[0-9]+:" "" file_version "${Version}")
  set(dbgsym ${output_dir}/${Package}-dbgsym_${file_version}_${Architecture}.deb)
  # Owned by root, as dh_builddeb packs; gzip, as cpack packs the .deb.
  execute_process(COMMAND ${DIGITSUM_DPKG_DEB} --root-owner-group -Zgzip -z9 --build ${root}
                          ${dbgsym}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${work})
  digitsum_put_out(${dbgsym})
endfunction()

# cpack puts the packages it knows of in their place when the scripts have
# run; the ones made here go there too.
function(digitsum_put_out package)
  file(COPY ${package} DESTINATION ${CPACK_OUTPUT_FILE_PREFIX})
endfunction()

# NAME-debug.tar.gz or NAME-debug.zip beside the archive PACKAGE, made again
# by the scripts that sort every archive of the release. A Linux archive
# holds the debug file under lib/debug/.build-id/, where its prefix keeps
# it; a Windows .zip holds digitsum.debug, the program's debug sections in a
# PE file of their own at the program's addresses.
function(digitsum_debug_archive package)
  if(package MATCHES "^(.*)\\.tar\\.gz$")
    set(debug_package ${CMAKE_MATCH_1}-debug.tar.gz)
    set(create czf)
    set(format gnutar)
    digitsum_build_id(${CPACK_DIGITSUM_PROGRAM} id)
    string(SUBSTRING ${id} 0 2 id_folder)
    string(SUBSTRING ${id} 2 -1 id_rest)
    set(debug_file lib/debug/.build-id/${id_folder}/${id_rest}.debug)
  else()
    string(REGEX REPLACE "\\.zip$" "-debug.zip" debug_package ${package})
    set(create cf)
    set(format zip)
    set(debug_file digitsum.debug)
    # The exe that the zip holds is the one whose debug file this is.
    set(unpacked ${package}.program)
    file(REMOVE_RECURSE ${unpacked})
    file(MAKE_DIRECTORY ${unpacked})
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${package} -- digitsum.exe
                    WORKING_DIRECTORY ${unpacked} COMMAND_ERROR_IS_FATAL ANY)
    digitsum_codeview_id(${unpacked}/digitsum.exe packaged_id)
    file(REMOVE_RECURSE ${unpacked})
    digitsum_codeview_id(${CPACK_DIGITSUM_PROGRAM} id)
    if(NOT packaged_id STREQUAL id)
      message(FATAL_ERROR "${package} holds a program of another build (CodeView ${packaged_id}, "
                          "not ${id})")
    endif()
  endif()
  set(root ${debug_package}.members)
  file(REMOVE_RECURSE ${root})
  digitsum_debug_file(${root}/${debug_file})
  if(debug_file STREQUAL "digitsum.debug")
    digitsum_codeview_id(${root}/${debug_file} debug_id)
    if(NOT debug_id STREQUAL id)
      message(FATAL_ERROR "The debug file of ${CPACK_DIGITSUM_PROGRAM} lost its CodeView record "
                          "(${debug_id}, not ${id})")
    endif()
  endif()
  digitsum_settle_tree(${root})
  string(REGEX MATCH "^[^/]+" top ${debug_file})
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${create} ${debug_package} --format=${format}
                          -- ${top}
                  WORKING_DIRECTORY ${root} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${root})
  set(CPACK_PACKAGE_FILES ${debug_package})
  include(${CMAKE_CURRENT_LIST_DIR}/cpack-sorted-zip.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/cpack-sorted-tar.cmake)
  digitsum_put_out(${debug_package})
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "-debug\\.(tar\\.gz|zip)$|-dbgsym_[^/]*\\.deb$")
    continue()
  elseif(package MATCHES "\\.deb$")
    digitsum_dbgsym_deb(${package})
  elseif(package MATCHES "\\.(tar\\.gz|zip)$")
    digitsum_debug_archive(${package})
  endif()
endforeach()
