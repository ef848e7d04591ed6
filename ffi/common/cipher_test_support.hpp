// Test support: the openssl command line as an independent reference for the
// CBC texts of the payload cipher and of links.
#pragma once

#include "common/crypto/base64.hpp"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace zorvik::test {

// `openssl enc -aes-<bits>-cbc` of the text with the given key bytes and a
// zero IV, as one line of base64 (empty when the command fails).
inline std::string openssl_cbc_base64(std::string_view key, std::string_view plain) {
  static int serial = 0;
  const auto path = std::filesystem::temp_directory_path() /
                    ("zorvik-cbc-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
  std::ofstream(path, std::ios::binary)
      .write(plain.data(), static_cast<std::streamsize>(plain.size()));
  const std::string command = "openssl enc -aes-" + std::to_string(key.size() * 8) + "-cbc -K " +
                              crypto::hex_encode(crypto::as_bytes(key)) +
                              " -iv 00000000000000000000000000000000 -base64 -A -in " +
                              path.string();
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    if (pclose(pipe) != 0) out.clear();
  }
  std::filesystem::remove(path);
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

inline std::string without_padding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

}  // namespace zorvik::test
