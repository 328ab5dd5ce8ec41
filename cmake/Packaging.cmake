# Installation of the programs, their manual pages and bash completion, and
# the Debian package (cpack -G DEB).
#
# PROGRAM_PREFIX is put in front of every installed name (programs, pages,
# completion files and the names they complete), so that these tools can be
# installed beside the system's own install and daemon: -DPROGRAM_PREFIX=b
# gives binstall, bdaemon and beraseblk. The build tree keeps the plain names.
#
# Two install components carry the same files under different names:
#   tools    what `cmake --install` installs, named with PROGRAM_PREFIX;
#   package  only for the Debian package, named with PACKAGE_PROGRAM_PREFIX,
#            which follows PROGRAM_PREFIX and is "b" when that is empty, since
#            a package may not own /usr/bin/install beside coreutils.

set(PROGRAM_PREFIX "" CACHE STRING
  "Prefix of the installed program, manual page and completion names")
if(DEFINED CACHE{PACKAGE_PROGRAM_PREFIX})
  set(package_prefix "${PACKAGE_PROGRAM_PREFIX}")
elseif(PROGRAM_PREFIX STREQUAL "")
  set(package_prefix b)
else()
  set(package_prefix "${PROGRAM_PREFIX}")
endif()
foreach(prefix IN ITEMS "${PROGRAM_PREFIX}" "${package_prefix}")
  if(NOT prefix MATCHES "^[A-Za-z0-9._+-]*$")
    message(FATAL_ERROR "program prefix \"${prefix}\": use letters, digits and . _ + - only")
  endif()
endforeach()

# Where bash-completion looks for completion files, relative to the prefix,
# so that CMAKE_INSTALL_PREFIX and DESTDIR apply to it as to the rest.
set(BASH_COMPLETION_DIR "" CACHE STRING
  "Directory of bash completion files, relative to the prefix (empty: as bash-completion says)")
if(BASH_COMPLETION_DIR STREQUAL "")
  set(BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(bc_dir bash-completion completionsdir)
    pkg_get_variable(bc_datadir bash-completion datadir)
    if(bc_dir AND bc_datadir)
      string(FIND "${bc_dir}" "${bc_datadir}/" at)
      if(at EQUAL 0)
        string(LENGTH "${bc_datadir}/" skip)
        string(SUBSTRING "${bc_dir}" ${skip} -1 rest)
        set(BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/${rest})
      endif()
    endif()
  endif()
endif()

set(programs install daemon eraseblk)
set(install_section 1)
set(daemon_section 8)
set(eraseblk_section 8)
set(install_target install_prog)
set(daemon_target daemon_prog)
set(eraseblk_target eraseblk)
set(install_dir ${CMAKE_INSTALL_BINDIR})
set(daemon_dir ${CMAKE_INSTALL_SBINDIR})
set(eraseblk_dir ${CMAKE_INSTALL_SBINDIR})

set(staged ${PROJECT_BINARY_DIR}/installed)
set(sources)
foreach(prog IN LISTS programs)
  list(APPEND sources ${PROJECT_SOURCE_DIR}/man/${prog}.${${prog}_section}
    ${PROJECT_SOURCE_DIR}/completion/${prog})
endforeach()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources})

# The manual page of prog under the name prefix+prog: its title, its name
# and the example lines that begin with a program's name follow the prefix,
# and cross references to the other two pages as well. With compress, the
# page is written gzip-compressed as Debian wants it.
function(stage_page prog prefix variant compress out)
  set(section ${${prog}_section})
  file(READ ${PROJECT_SOURCE_DIR}/man/${prog}.${section} text)
  if(NOT prefix STREQUAL "")
    string(TOUPPER "${prefix}${prog}" title)
    string(TOUPPER "${prog}" old_title)
    string(REPLACE "\n.Dt ${old_title} " "\n.Dt ${title} " text "${text}")
    string(REPLACE "\n.Nm ${prog}\n" "\n.Nm ${prefix}${prog}\n" text "${text}")
    foreach(other IN LISTS programs)
      string(REPLACE "\n.Xr ${other} ${${other}_section}" "\n.Xr ${prefix}${other} ${${other}_section}"
        text "${text}")
      string(REGEX REPLACE "\n([ \t]*)${other} " "\n\\1${prefix}${other} " text "${text}")
    endforeach()
  endif()
  set(page ${staged}/${variant}/${prefix}${prog}.${section})
  file(WRITE ${page} "${text}")
  if(compress)
    execute_process(COMMAND gzip -9 -n -f ${page} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${page} failed")
    endif()
    set(page ${page}.gz)
  endif()
  set(${out} ${page} PARENT_SCOPE)
endfunction()

# The completion file of prog, completing the command prefix+prog.
function(stage_completion prog prefix variant out)
  file(READ ${PROJECT_SOURCE_DIR}/completion/${prog} text)
  string(REGEX REPLACE "\n(complete -F [A-Za-z_]+) ${prog}\n" "\n\\1 ${prefix}${prog}\n" text "${text}")
  set(file ${staged}/${variant}/completion/${prefix}${prog})
  file(WRITE ${file} "${text}")
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# Absolute path of an install directory at install time, DESTDIR included.
function(installed_path dir name out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "\$ENV{DESTDIR}${dir}/${name}" PARENT_SCOPE)
  else()
    set(${out} "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}/${name}" PARENT_SCOPE)
  endif()
endfunction()

# Install rules of one component: the three programs, their pages and their
# completion files, all named with prefix.
function(install_component component prefix compress_pages)
  set(extra)
  if(NOT component STREQUAL "tools")
    set(extra EXCLUDE_FROM_ALL)
  endif()
  foreach(prog IN LISTS programs)
    set(name ${prefix}${prog})
    install(PROGRAMS $<TARGET_FILE:${${prog}_target}> DESTINATION ${${prog}_dir}
      RENAME ${name} COMPONENT ${component} ${extra})
    # install(PROGRAMS) does not strip; cmake --install --strip and CPack's
    # CPACK_STRIP_FILES ask for it through CMAKE_INSTALL_DO_STRIP.
    if(CMAKE_STRIP)
      installed_path(${${prog}_dir} ${name} path)
      install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"${path}\")
endif()" COMPONENT ${component} ${extra})
    endif()
    stage_page(${prog} "${prefix}" ${component} ${compress_pages} page)
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${${prog}_section}
      COMPONENT ${component} ${extra})
    stage_completion(${prog} "${prefix}" ${component} completion)
    install(FILES ${completion} DESTINATION ${BASH_COMPLETION_DIR}
      COMPONENT ${component} ${extra})
  endforeach()
endfunction()

install_component(tools "${PROGRAM_PREFIX}" FALSE)
install_component(package "${package_prefix}" TRUE)

# The Debian package: one package of the package component.
set(PACKAGE_MAINTAINER "basesys developers <basesys@basesys.invalid>" CACHE STRING
  "Maintainer field of the Debian package: Name <address>")
set(PACKAGE_REVISION "" CACHE STRING
  "Debian revision of the package version (empty: a native version such as ${PROJECT_VERSION})")
if(NOT PACKAGE_REVISION MATCHES "^[A-Za-z0-9.+~]*$")
  message(FATAL_ERROR "package revision \"${PACKAGE_REVISION}\": use letters, digits and . + ~ only")
endif()
set(package_name basesys-tools)
set(package_version ${PROJECT_VERSION})
# Debian wants the changelog of a native version as changelog.gz, and that of
# a version with a revision as changelog.Debian.gz.
set(changelog_name changelog.gz)
if(NOT PACKAGE_REVISION STREQUAL "")
  string(APPEND package_version "-${PACKAGE_REVISION}")
  set(changelog_name changelog.Debian.gz)
endif()

# The package's changelog and copyright. The newest entry of changelog.in
# names the version being built; each release adds its entry above it.
set(doc_dir ${staged}/package/doc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.in ${doc_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${doc_dir}/changelog
  OUTPUT_FILE ${doc_dir}/${changelog_name} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "gzip ${doc_dir}/changelog failed")
endif()
install(FILES ${doc_dir}/${changelog_name} ${PROJECT_SOURCE_DIR}/cmake/copyright
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package_name}
  COMPONENT package EXCLUDE_FROM_ALL)
# lintian takes a changelog of one entry with revision 1 for a first upload
# to Debian, which should close the bug that announced it; this package is
# not uploaded there.
if(NOT PACKAGE_REVISION STREQUAL "")
  file(WRITE ${staged}/package/lintian/${package_name}
    "${package_name}: initial-upload-closes-no-bugs\n")
  install(FILES ${staged}/package/lintian/${package_name}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    COMPONENT package EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VENDOR basesys)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${PACKAGE_REVISION})
set(CPACK_PACKAGE_CONTACT "${PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "install, daemon and eraseblk of a Unix base system")
# Lines of at most 80 columns, as Debian asks of the extended description.
set(CPACK_PACKAGE_DESCRIPTION "\
${package_prefix}install copies files into place or creates directories, with owner,
group, mode and file flags, backups, comparison, safe replacement and
stripping. ${package_prefix}daemon runs a command detached from the terminal, with a
locked pidfile, another user's login context and a supervisor that restarts
it. ${package_prefix}eraseblk erases a byte range of a storage device: a discard on a
block device, an erase on a flash (MTD) device, or the device's own erase
request.
.
The programs and their manual pages are named with the prefix ${package_prefix} so that
they do not clash with the system's own install and daemon.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL package)
include(CPack)
