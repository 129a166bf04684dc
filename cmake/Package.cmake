# `cpack -G DEB` in the build folder: a Debian package of what cmake/Install.cmake installs.
set(CPACK_PACKAGE_NAME tarvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Tarvex developers")
set(TARVEX_MAINTAINER "The Tarvex developers <tarvex@invalid>" CACHE STRING "The package's Maintainer field")
set(CPACK_PACKAGE_CONTACT ${TARVEX_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "programmer for AVR chips that carry a serial bootloader")
set(CPACK_PACKAGE_DESCRIPTION
    "Tarvex programs AVR ATmega microcontrollers through a small serial bootloader that\n"
    "leads the exchange: it reports the chip and asks for each flash page, EEPROM byte\n"
    "and the lock bits, and Tarvex answers every request from Intel HEX files.\n"
    "The package holds the window (tarvex), the command line for scripts and\n"
    "production benches (tarvex-cli, several ports at once) and a virtual board on a\n"
    "pseudo-terminal (tarvex-target).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the programs' shared libraries (dpkg-shlibdeps, from dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
