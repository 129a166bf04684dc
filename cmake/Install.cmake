# What `cmake --install` puts where: the programs, the desktop entry with its icon,
# the man pages, the shell completions, the firmware and the udev rules.
include(GNUInstallDirs)

set(TARVEX_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

foreach(program tarvex tarvex-cli tarvex-target)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

if(TARGET tarvex)
  install(FILES ${TARVEX_PACKAGING_DIR}/tarvex.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${TARVEX_PACKAGING_DIR}/icons/tarvex.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  # The PNG sizes are rendered from the SVG at build time.
  find_package(Qt6 COMPONENTS Svg QUIET)
  if(TARGET Qt6::Svg)
    set(TARVEX_ICON_SIZES 16 22 24 32 48 64 128 256)
    add_executable(tarvex-render-icon ${TARVEX_PACKAGING_DIR}/icons/RenderIcon.cpp)
    target_link_libraries(tarvex-render-icon PRIVATE Qt6::Gui Qt6::Svg)
    set(icon_dir ${PROJECT_BINARY_DIR}/icons)
    set(icon_pngs)
    foreach(size ${TARVEX_ICON_SIZES})
      list(APPEND icon_pngs ${icon_dir}/${size}x${size}/tarvex.png)
    endforeach()
    add_custom_command(OUTPUT ${icon_pngs}
      COMMAND tarvex-render-icon ${TARVEX_PACKAGING_DIR}/icons/tarvex.svg ${icon_dir} ${TARVEX_ICON_SIZES}
      DEPENDS tarvex-render-icon ${TARVEX_PACKAGING_DIR}/icons/tarvex.svg
      COMMENT "Rendering the icon's PNG sizes")
    add_custom_target(tarvex_icons ALL DEPENDS ${icon_pngs})
    foreach(size ${TARVEX_ICON_SIZES})
      install(FILES ${icon_dir}/${size}x${size}/tarvex.png
              DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
  else()
    message(WARNING "Qt6 Svg not found (Debian: qt6-svg-dev): only the SVG icon is installed")
  endif()
endif()

# Man pages from each program's own --help and --version, so they cannot drift.
find_program(HELP2MAN_EXECUTABLE help2man)
if(HELP2MAN_EXECUTABLE)
  set(man_pages)
  set(man_dir ${PROJECT_BINARY_DIR}/man)
  file(MAKE_DIRECTORY ${man_dir})
  # tarvex-cli's subcommands each have their own --help; help-all.sh lays them out.
  foreach(entry
      "tarvex|the AVR bootloader programmer's window|"
      "tarvex-cli|program AVR chips through their serial bootloader from the command line|help-all.sh"
      "tarvex-target|a virtual AVR board with the serial bootloader, on a pseudo-terminal|")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 summary)
    list(GET entry 2 wrapper)
    if(NOT TARGET ${program})
      continue()
    endif()
    if(wrapper)
      set(asked ${TARVEX_PACKAGING_DIR}/man/${wrapper})
    else()
      set(asked $<TARGET_FILE:${program}>)
    endif()
    add_custom_command(OUTPUT ${man_dir}/${program}.1
      COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY --unset=QT_QPA_PLATFORM
              TARVEX_HELP_PROGRAM=$<TARGET_FILE:${program}>
              ${HELP2MAN_EXECUTABLE} --no-info --no-discard-stderr --name=${summary} --section=1
              --include=${TARVEX_PACKAGING_DIR}/man/${program}.h2m
              --output=${man_dir}/${program}.1 ${asked}
      DEPENDS ${program} ${TARVEX_PACKAGING_DIR}/man/${program}.h2m ${TARVEX_PACKAGING_DIR}/man/help-all.sh
      COMMENT "Writing the man page ${program}.1"
      VERBATIM)
    list(APPEND man_pages ${man_dir}/${program}.1)
  endforeach()
  add_custom_target(tarvex_man ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(WARNING "help2man not found: no man pages")
endif()

if(TARGET tarvex-cli)
  install(FILES ${TARVEX_PACKAGING_DIR}/completions/tarvex-cli.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarvex-cli)
  install(FILES ${TARVEX_PACKAGING_DIR}/completions/_tarvex-cli
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
  install(FILES ${TARVEX_PACKAGING_DIR}/completions/tarvex-cli.fish
          DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
endif()

# The bootloader builds, when the firmware was built (it needs avr-gcc).
install(CODE "
  file(GLOB tarvex_firmware \"${PROJECT_BINARY_DIR}/firmware/tarvex-boot-*.hex\"
                            \"${PROJECT_BINARY_DIR}/firmware/tarvex-boot-*.elf\")
  if(tarvex_firmware)
    file(INSTALL \${tarvex_firmware} DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/tarvex/firmware\")
  endif()
")

# The page (web/) and its WebAssembly module, when emscripten is installed: built
# by scripts/web.sh into the build folder, served from share/tarvex/web by any
# static server.
find_program(TARVEX_EMCMAKE emcmake)
if(TARVEX_EMCMAKE)
  set(TARVEX_WEB_BUILD ${PROJECT_BINARY_DIR}/web)
  add_custom_target(tarvex_web ALL
    COMMAND ${CMAKE_COMMAND} -E env TARVEX_WEB_BUILD=${TARVEX_WEB_BUILD} bash ${PROJECT_SOURCE_DIR}/scripts/web.sh
    COMMENT "The page's WebAssembly module (emscripten)" VERBATIM)
  install(FILES ${TARVEX_WEB_BUILD}/index.html ${TARVEX_WEB_BUILD}/page.js ${TARVEX_WEB_BUILD}/page.css
                ${TARVEX_WEB_BUILD}/tarvex.js ${TARVEX_WEB_BUILD}/tarvex.wasm
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tarvex/web)
endif()

# Read by udev from /usr/lib/udev/rules.d (or /lib/udev/rules.d) only.
install(FILES ${TARVEX_PACKAGING_DIR}/udev/60-tarvex.rules DESTINATION lib/udev/rules.d)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/README.md
              ${TARVEX_PACKAGING_DIR}/THIRD-PARTY-NOTICES
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarvex)
# The bootloader's README, which the no-target advice points to (TarvexPaths.h).
install(FILES ${PROJECT_SOURCE_DIR}/firmware/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarvex
        RENAME firmware-README.md)
