# The Secret Service as the keyring's users call it: owning pointers for libsecret's objects,
# a cancellable tied to a stop request, and its blocking calls run on a thread of their own,
# awaited within a bound.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
tallio_component(platform keyring
  SOURCES SecretServiceCalls.cpp
  LINK Qt6::Core QCoro6::Core PkgConfig::LIBSECRET)
