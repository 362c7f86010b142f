# The system log: a channel per subsystem and category over the systemd journal, standard
# error when no journal is reachable, and an in-memory channel for tests.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
tallio_component(platform log
  SOURCES SystemLog.cpp
  LINK PRIVATE PkgConfig::LIBSYSTEMD)
