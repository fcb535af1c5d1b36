# Packages a user can install: `cmake --build --preset default --target package` makes a Debian
# package of everything `cmake --install` puts in place (both programs, their manual pages,
# README, LICENSE and the example project, and the emulated chip when it is built) under /usr, with the libraries it needs declared from
# what the programs link (dpkg-shlibdeps); the preset windows makes a zip of quarvel.exe, README
# and LICENSE. The package files go to the top of the build directory.
set(CPACK_PACKAGE_NAME quarvel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "quarvel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ESP8266 firmware images from ELF files, and flashing through the ROM bootloader")
set(CPACK_PACKAGE_CONTACT "quarvel maintainers <quarvel@localhost>")
if(EXISTS ${PROJECT_SOURCE_DIR}/LICENSE)
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
endif()
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # quarvel-romsim runs RAM programs on our own ESP8266 machine, which Debian's stock emulator
  # lacks: the package ships the build of scripts/build-qemu.sh in /usr/lib/quarvel
  # (tools/flashemu), and its libraries come into Depends with the programs'.
  string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
      "Builds firmware images for the ESP8266 from ELF files and writes them through the chip's\n"
      "ROM bootloader over a serial port, with a flasher of its own for fast verified writes and\n"
      "a serial monitor that explains the chip's crash dumps. quarvel-romsim simulates the ROM\n"
      "bootloader on a pseudo-terminal for trying it without a board, and runs the programs\n"
      "loaded into its RAM on the emulated ESP8266 (QEMU, GPL-2.0-or-later) in /usr/lib/quarvel.")
endif()
include(CPack)
