# What is installed, and the packages made from it: a Debian package on
# Linux (`cpack -G DEB` in the build directory), a tarball of static programs
# for any Linux (`cpack` in the static preset's build), a zip on Windows (the
# `package` target of the windows and windows32 presets).

# The manual pages carry the project's version.
set(manual_pages chronfold.1 chronfold-list.1 chronfold-repair.1)
foreach(page ${manual_pages})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.in ${CMAKE_BINARY_DIR}/man/${page} @ONLY)
endforeach()

set(CPACK_PACKAGE_NAME chronfold)
set(CPACK_PACKAGE_VENDOR "the chronfold authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "put the messages of a YARN folder file in date order")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# No debug sections in what users get.
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # chronfold-<version>-win64.zip (win32 for 32 bits): both programs with
  # their version resources, and a README, the manual pages and the licence
  # as text with CR LF line ends.
  enable_language(RC)
  foreach(program chronfold chronfold-list chronfold-repair)
    if(program STREQUAL chronfold)
      set(description "Puts the messages of a YARN folder in date order")
    elseif(program STREQUAL chronfold-repair)
      set(description "Saves the messages of a damaged YARN folder")
    else()
      set(description "Lists the messages of a YARN folder and their date keys")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in
                   ${CMAKE_BINARY_DIR}/${program}-version.rc @ONLY)
    target_sources(${program} PRIVATE ${CMAKE_BINARY_DIR}/${program}-version.rc)
  endforeach()

  find_program(GROFF groff REQUIRED)
  # The pages' Windows wording (/?, Ctrl-Break, no signals, del and ren) is
  # chosen by their register windows; no word is split at a line's end, so
  # that a search for a message's text finds it.
  set(package_texts "")
  foreach(page ${manual_pages})
    get_filename_component(stem ${page} NAME_WE)
    set(plain ${CMAKE_BINARY_DIR}/man/${stem}.plain)
    set(text ${CMAKE_BINARY_DIR}/package/${stem}.txt)
    add_custom_command(OUTPUT ${text}
      COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u -rHY=0 -rwindows=1 ${CMAKE_BINARY_DIR}/man/${page} > ${plain}
      COMMAND ${CMAKE_COMMAND} -DIN=${plain} -DOUT=${text} -DMANUAL=1 -P ${PROJECT_SOURCE_DIR}/cmake/to_crlf.cmake
      DEPENDS ${CMAKE_BINARY_DIR}/man/${page} VERBATIM)
    list(APPEND package_texts ${text})
  endforeach()
  foreach(pair "packaging/windows/README.txt:README.txt" "LICENSE:LICENSE.txt")
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 from)
    list(GET pair 1 to)
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/package/${to}
      COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${from} -DOUT=${CMAKE_BINARY_DIR}/package/${to}
              -P ${PROJECT_SOURCE_DIR}/cmake/to_crlf.cmake
      DEPENDS ${PROJECT_SOURCE_DIR}/${from} VERBATIM)
    list(APPEND package_texts ${CMAKE_BINARY_DIR}/package/${to})
  endforeach()
  add_custom_target(package_texts ALL DEPENDS ${package_texts})

  install(TARGETS chronfold chronfold-list chronfold-repair RUNTIME DESTINATION .)
  install(FILES ${package_texts} DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_PACKAGE_FILE_NAME chronfold-${PROJECT_VERSION}-win32)
  else()
    set(CPACK_PACKAGE_FILE_NAME chronfold-${PROJECT_VERSION}-win64)
  endif()
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  include(GNUInstallDirs)
  install(TARGETS chronfold chronfold-list chronfold-repair RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Compressed, as Debian keeps manual pages; -n leaves the time out, so the
  # same pages give the same bytes.
  set(compressed_pages "")
  foreach(page ${manual_pages})
    add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/${page}.gz
      COMMAND gzip -9nkf ${CMAKE_BINARY_DIR}/man/${page}
      DEPENDS ${CMAKE_BINARY_DIR}/man/${page} VERBATIM)
    list(APPEND compressed_pages ${CMAKE_BINARY_DIR}/man/${page}.gz)
  endforeach()
  add_custom_target(manual_pages ALL DEPENDS ${compressed_pages})
  install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The compilers' notes go too; a plain strip keeps them.
  set(CPACK_CHRONFOLD_OBJCOPY ${CMAKE_OBJCOPY})
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/strip_comments.cmake)
endif()

if(NOT WIN32 AND CHRONFOLD_STATIC)
  # chronfold-<version>-linux-x86_64.tar.gz: the programs in bin/, their
  # manual pages in share/man/man1, a README and the licence.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/README ${PROJECT_SOURCE_DIR}/LICENSE
          DESTINATION .)
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME chronfold-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(NOT WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME copyright)
  # Debian's changelog, of the same version as the package.
  file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog changelog_head LIMIT_COUNT 1)
  if(NOT changelog_head MATCHES "^chronfold \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog does not begin with version ${PROJECT_VERSION}")
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # chronfold_<version>_amd64.deb
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the chronfold authors <maintainers@chronfold.invalid>")
  set(CPACK_DEBIAN_PACKAGE_SECTION mail)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Below the summary line, which CPack puts first. Joined as one string, so
  # that no semicolon of the text is taken for a list's.
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "chronfold orders the messages of one folder file of the YARN offline mail\n"
      "and news reader by their Date headers, oldest first, keeping the former\n"
      "file as <folder>.old. It writes every message back byte for byte. On\n"
      "ext4, XFS, btrfs and tmpfs the folder's name holds the old folder or the\n"
      "whole sorted one at every instant (see the README for FAT and exFAT\n"
      "through FUSE). chronfold-list shows a folder's messages and their date\n"
      "keys; chronfold-repair saves the messages of a damaged folder.")
  # The dependencies are read off the programs themselves.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
