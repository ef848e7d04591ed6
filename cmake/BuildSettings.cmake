# Values the service fixes and the repository never holds. Every one is a cache
# variable with a test value; a release build passes the real ones with -D.
set(ZORVIK_PAYLOAD_KEY "zorvik-test-payload-key-32-bytes" CACHE STRING
    "32-byte payload key shared by the engine, the interface and the service")
set(ZORVIK_DEFAULT_PSK "testpsk8" CACHE STRING
    "Pre-shared key of a Sarnix or XHTTP layer whose settings give none (8 characters)")
set(ZORVIK_PROOF_CONTEXT "zorvik test proof 1" CACHE STRING
    "19-byte BLAKE3 derivation context of the sealed proof")
set(ZORVIK_SARNIX_IDENTITY_CONTEXT "zorvik-test-sarnix-ctx" CACHE STRING
    "22-byte BLAKE3 context of the Sarnix identity subkey")
# Its two bytes enter the MD5 of the packet tag and of the credential key high
# byte first, as the number is written (0x5a4b gives 0x5a, 0x4b).
set(ZORVIK_KELMOR_TAG "0x5a4b" CACHE STRING
    "2-byte Kelmor packet tag constant, as a number (hashed high byte first)")
set(ZORVIK_REPORT_FLOW_PATH "/api_v2/test_report" CACHE STRING
    "19-character API path of consumption reports")
set(ZORVIK_REPORT_TRACE_PATH "/api_v2/t_trace" CACHE STRING
    "15-character API path of trace reports")
set(ZORVIK_PING_ENDPOINT "127.0.0.1:18204" CACHE STRING
    "host:port of the latency probe's HTTP server")
set(ZORVIK_CLIENT_CERT_FILE "" CACHE STRING
    "PEM file with the interface's client certificate chain and private key (empty: none)")
set(ZORVIK_API_HOST "https://127.0.0.1:8443" CACHE STRING
    "The interface's built-in first API host (https origin given by an IPv4 address)")
set(ZORVIK_RESOURCE_HOST "https://127.0.0.1:8444" CACHE STRING
    "First built-in resolve host of the interface (https origin)")
set(ZORVIK_RESOLVE_HOST "https://127.0.0.1:8445" CACHE STRING
    "Second built-in resolve host of the interface (https origin)")
set(ZORVIK_OFFICIAL_SITE "https://zorvik.invalid" CACHE STRING
    "The official web site address shown by the interface")
set(ZORVIK_SUPPORT_EMAIL "support@zorvik.invalid" CACHE STRING
    "Customer-service e-mail address shown before the site settings arrive")
set(ZORVIK_SUPPORT_TELEGRAM "@zorvik_support" CACHE STRING
    "Customer-service messenger contact shown before the site settings arrive")
set(ZORVIK_REQUEST_TIMEOUT_MS "10000" CACHE STRING
    "Milliseconds a local SOCKS or HTTP client has to send its whole request")

# The engine's built-in certificate material, each a file outside the
# repository holding the item's stored form (base64 of the PEM text with every
# byte XORed with ZORVIK_CERT_SCRAMBLE_KEY). Empty: not configured.
set(ZORVIK_OUTBOUND_CLIENT_CERT_FILE "" CACHE FILEPATH
    "Stored form of the client certificate chain the engine presents to lines that ask for it")
set(ZORVIK_OUTBOUND_CLIENT_KEY_FILE "" CACHE FILEPATH
    "Stored form of the private key of that client certificate")
set(ZORVIK_SERVICE_ROOT_CERT_FILE "" CACHE FILEPATH
    "Stored form of the service's own root certificate, trusted by the secure DNS client")
set(ZORVIK_CERT_SCRAMBLE_KEY "0x5c" CACHE STRING
    "One-byte key of the stored certificate form, as a number")

function(zorvik_check_length var expected)
  string(LENGTH "${${var}}" len)
  if(NOT len EQUAL expected)
    message(FATAL_ERROR "${var} must be ${expected} characters, it has ${len}")
  endif()
endfunction()
zorvik_check_length(ZORVIK_PAYLOAD_KEY 32)
zorvik_check_length(ZORVIK_DEFAULT_PSK 8)
zorvik_check_length(ZORVIK_PROOF_CONTEXT 19)
zorvik_check_length(ZORVIK_SARNIX_IDENTITY_CONTEXT 22)
zorvik_check_length(ZORVIK_REPORT_FLOW_PATH 19)
zorvik_check_length(ZORVIK_REPORT_TRACE_PATH 15)
if(NOT ZORVIK_KELMOR_TAG MATCHES "^(0x[0-9a-fA-F]+|[0-9]+)$")
  message(FATAL_ERROR "ZORVIK_KELMOR_TAG must be a number")
endif()

if(NOT ZORVIK_REQUEST_TIMEOUT_MS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "ZORVIK_REQUEST_TIMEOUT_MS must be a positive number")
endif()
if(NOT ZORVIK_CERT_SCRAMBLE_KEY MATCHES "^(0x[0-9a-fA-F]+|[0-9]+)$")
  message(FATAL_ERROR "ZORVIK_CERT_SCRAMBLE_KEY must be a number")
endif()
# Reads a stored certificate item from its file (nothing when no file is set);
# the text must be base64 so that it can sit in a string literal.
function(zorvik_read_stored_cert file_var out_var)
  set(text "")
  if(NOT "${${file_var}}" STREQUAL "")
    if(NOT EXISTS "${${file_var}}")
      message(FATAL_ERROR "${file_var}: ${${file_var}} does not exist")
    endif()
    file(READ "${${file_var}}" text)
    string(REGEX REPLACE "[ \t\r\n]" "" text "${text}")
    if(NOT text MATCHES "^[A-Za-z0-9+/=]*$")
      message(FATAL_ERROR "${file_var} must hold base64 text")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${${file_var}}")
  endif()
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()
zorvik_read_stored_cert(ZORVIK_OUTBOUND_CLIENT_CERT_FILE ZORVIK_OUTBOUND_CLIENT_CERT_STORED)
zorvik_read_stored_cert(ZORVIK_OUTBOUND_CLIENT_KEY_FILE ZORVIK_OUTBOUND_CLIENT_KEY_STORED)
zorvik_read_stored_cert(ZORVIK_SERVICE_ROOT_CERT_FILE ZORVIK_SERVICE_ROOT_CERT_STORED)

set(ZORVIK_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.hpp.in"
               "${ZORVIK_GENERATED_DIR}/zorvik/build_settings.hpp" @ONLY)
set(ZORVIK_INCLUDE_DIRS
    "${PROJECT_SOURCE_DIR}/core/src"
    "${PROJECT_SOURCE_DIR}"
    "${ZORVIK_GENERATED_DIR}")
