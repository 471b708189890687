# libsecret (Secret Service client) for src/credentials; its headers come in as system headers.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
