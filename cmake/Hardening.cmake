# The hardening Debian builds its packages with: a position-independent executable,
# a stack protector, the checked forms of the C library's string and memory calls,
# and a read-only relocation table resolved at start-up.
option(TARVEX_HARDENING "Build with stack protector, _FORTIFY_SOURCE=2, PIE and full RELRO" ON)
if(TARVEX_HARDENING AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong)
  # _FORTIFY_SOURCE needs the optimiser; a compiler that sets it already is overridden
  # rather than warned about.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(-Wl,-z,relro,-z,now)
endif()
