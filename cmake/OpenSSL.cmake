# OpenSSL 3.0 for the cross build: static libraries that scripts/build-openssl
# makes once from Debian's source package and keeps outside the clone.
set(QL_OPENSSL_PREFIX "$ENV{QL_OPENSSL_PREFIX}" CACHE PATH "OpenSSL for i686 mingw-w64 (static)")
if(NOT QL_OPENSSL_PREFIX)
  set(QL_OPENSSL_PREFIX /opt/qlmailmon/openssl-i686 CACHE PATH "" FORCE)
endif()
if(NOT EXISTS ${QL_OPENSSL_PREFIX}/lib/libssl.a OR NOT EXISTS ${QL_OPENSSL_PREFIX}/include/openssl/ssl.h)
  message(FATAL_ERROR "OpenSSL for i686 mingw-w64 not found in ${QL_OPENSSL_PREFIX}: run scripts/build-openssl")
endif()

add_library(ql_openssl_crypto STATIC IMPORTED GLOBAL)
set_target_properties(ql_openssl_crypto PROPERTIES
  IMPORTED_LOCATION ${QL_OPENSSL_PREFIX}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${QL_OPENSSL_PREFIX}/include
  # What libcrypto itself calls on Windows: sockets, the system's random
  # source and certificate stores; all system DLLs.
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(ql_openssl_ssl STATIC IMPORTED GLOBAL)
set_target_properties(ql_openssl_ssl PROPERTIES
  IMPORTED_LOCATION ${QL_OPENSSL_PREFIX}/lib/libssl.a
  INTERFACE_LINK_LIBRARIES ql_openssl_crypto)
