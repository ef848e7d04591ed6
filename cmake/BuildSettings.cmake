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
set(ZORVIK_KELMOR_TAG "0x5a4b" CACHE STRING
    "2-byte Kelmor packet tag constant, as a number")
set(ZORVIK_REPORT_FLOW_PATH "/api_v2/test_report" CACHE STRING
    "19-character API path of consumption reports")
set(ZORVIK_REPORT_TRACE_PATH "/api_v2/t_trace" CACHE STRING
    "15-character API path of trace reports")
set(ZORVIK_PING_ENDPOINT "127.0.0.1:18204" CACHE STRING
    "host:port of the latency probe's HTTP server")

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

set(ZORVIK_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/cmake/build_settings.hpp.in"
               "${ZORVIK_GENERATED_DIR}/zorvik/build_settings.hpp" @ONLY)
set(ZORVIK_INCLUDE_DIRS
    "${PROJECT_SOURCE_DIR}/core/src"
    "${PROJECT_SOURCE_DIR}"
    "${ZORVIK_GENERATED_DIR}")
