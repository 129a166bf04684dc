# `cpack -G DEB` in the build folder: a Debian package of what cmake/Install.cmake installs.
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tarvex developers")

# Who answers for the package. Debian's own DEBFULLNAME and DEBEMAIL are taken when
# set; the last default is a reserved domain that no mail reaches: a package handed
# out names a real address (-DTARVEX_MAINTAINER="Name <address>").
if(DEFINED ENV{DEBEMAIL} AND "$ENV{DEBEMAIL}" MATCHES "<")
  set(maintainer "$ENV{DEBEMAIL}")
elseif(DEFINED ENV{DEBEMAIL} AND DEFINED ENV{DEBFULLNAME})
  set(maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
else()
  set(maintainer "The Tarvex developers <tarvex@tarvex.invalid>")
endif()
set(TARVEX_MAINTAINER "${maintainer}" CACHE STRING "The package's Maintainer field, Name <address>")
# Build folders configured before keep the old default, which was no address.
if(TARVEX_MAINTAINER STREQUAL "The Tarvex developers <tarvex@invalid>")
  set(TARVEX_MAINTAINER "${maintainer}" CACHE STRING "The package's Maintainer field, Name <address>" FORCE)
endif()
if(NOT TARVEX_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "TARVEX_MAINTAINER is \"${TARVEX_MAINTAINER}\": give Name <user@host.domain>")
endif()
set(CPACK_PACKAGE_CONTACT ${TARVEX_MAINTAINER})

set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "programmer for AVR chips that carry a serial bootloader")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarvex programs AVR ATmega microcontrollers through a small serial bootloader\n"
    "that leads the exchange: it reports the chip and asks for each flash page,\n"
    "EEPROM byte and the lock bits, and Tarvex answers every request from Intel HEX,\n"
    "ELF or raw binary files. Boards with an STK500v1 bootloader (Optiboot) or the\n"
    "Arduino Mega 2560's STK500v2 one are programmed, read and compared too.\n"
    "The package holds the window (tarvex), the command line for scripts and\n"
    "production benches (tarvex-cli, several ports at once) and a virtual board on\n"
    "a pseudo-terminal (tarvex-target).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the programs' shared libraries (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The documents Debian asks of every package, written from LICENSE,
# THIRD-PARTY-NOTICES and the version.
set(debian_in ${PROJECT_SOURCE_DIR}/packaging/debian)
set(debian_out ${PROJECT_BINARY_DIR}/debian)

# A licence text as a field's continuation lines: one space in front, "." for a blank line.
function(tarvex_dep5_text text out)
  string(STRIP "${text}" text)
  string(REGEX REPLACE "\n\n" "\n.\n" text "${text}")
  string(REPLACE "\n" "\n " text "${text}")
  set(${out} " ${text}" PARENT_SCOPE)
endfunction()

file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: no \"MIT License\", \"Copyright (c) ...\" heading")
endif()
set(TARVEX_COPYRIGHT "${CMAKE_MATCH_1}")
tarvex_dep5_text("${CMAKE_MATCH_2}" TARVEX_LICENSE)

file(READ ${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES notices)
if(NOT notices MATCHES "\nCLI11\n\nCopyright \\(c\\) ([^\n]+(\n[^\n]+)*)\nAll rights reserved.\n\n(.*)$")
  message(FATAL_ERROR "THIRD-PARTY-NOTICES: no CLI11 notice (Copyright (c) ... All rights reserved.)")
endif()
string(REPLACE "\n" "\n " copyright "${CMAKE_MATCH_1}")
set(CLI11_COPYRIGHT "${copyright}")
tarvex_dep5_text("${CMAKE_MATCH_3}" CLI11_LICENSE)
configure_file(${debian_in}/copyright.in ${debian_out}/copyright @ONLY)

# The changelog's date: SOURCE_DATE_EPOCH, else the last commit's, else now.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
  endif()
endif()
string(TIMESTAMP TARVEX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${debian_in}/changelog.in ${debian_out}/changelog @ONLY)
find_program(GZIP_EXECUTABLE gzip)
if(GZIP_EXECUTABLE)
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${debian_out}/changelog
                  OUTPUT_FILE ${debian_out}/changelog.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of the changelog failed")
  endif()
  install(FILES ${debian_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarvex)
endif()
install(FILES ${debian_out}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarvex)
install(FILES ${debian_in}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarvex)

# A stripped program keeps the compiler's .comment section; Debian's strip drops it.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      foreach(program tarvex tarvex-cli tarvex-target)
        set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\")
        if(EXISTS \"\${file}\")
          execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note \"\${file}\")
        endif()
      endforeach()
    endif()
  ")
endif()

include(CPack)
