// zorvik-engine: runs the engine library without the host application.
//
//   zorvik-engine --env ENV.json --config CONFIG.json --outbound OUTBOUND.json [--rpath DIR]
//
// ENV.json is the plain environment record; it is enciphered here with the
// build's payload key, as the interface does. Every engine output text is
// printed on a line of its own. Lines on standard input:
//   mode N              sets the proxy mode;
//   switch FILE         starts again with the outbound record in FILE (a line
//                       switch: open connections stay on the old line);
//   ping FILE [FILE..]  pings the outbound records in the files.
// SIGINT or SIGTERM stops the engine and ends the program.
#include "ffi/common/api_service.hpp"
#include "ffi/common/zorvik_engine.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::mutex g_print;

ZorvikString* engine_string(const std::string& text) {
  return zorvik_string_new(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: zorvik-engine --env ENV.json --config CONFIG.json "
               "--outbound OUTBOUND.json [--rpath DIR]\n");
  return 2;
}

}  // namespace

extern "C" bool out_msg(ZorvikString* msg) {
  if (msg == nullptr) return true;
  {
    std::lock_guard lock(g_print);
    std::fwrite(zorvik_string_bytes(msg), 1, zorvik_string_len(msg), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  zorvik_string_free(msg);
  return true;
}

int main(int argc, char** argv) {
  const char* env_path = nullptr;
  const char* config_path = nullptr;
  const char* outbound_path = nullptr;
  const char* rpath = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--env")) env_path = argv[i + 1];
    else if (!std::strcmp(argv[i], "--config")) config_path = argv[i + 1];
    else if (!std::strcmp(argv[i], "--outbound")) outbound_path = argv[i + 1];
    else if (!std::strcmp(argv[i], "--rpath")) rpath = argv[i + 1];
    else return usage();
  }
  if (!env_path || !config_path || !outbound_path || argc % 2 == 0) return usage();
  std::string env, config, outbound;
  if (!read_file(env_path, env) || !read_file(config_path, config) ||
      !read_file(outbound_path, outbound)) {
    std::fprintf(stderr, "zorvik-engine: cannot read an input file\n");
    return 2;
  }

  // The engine's threads inherit this mask; the signals are taken below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string sealed = zorvik::ApiService::encrypt_api_data(env);
  const int32_t setup =
      rpath ? zorvik_runtime_setup_tun(engine_string(sealed), engine_string(config),
                                       engine_string(rpath))
            : zorvik_runtime_setup_system(engine_string(sealed), engine_string(config));
  if (setup != 0) {
    std::fprintf(stderr, "zorvik-engine: set-up failed with %d\n", setup);
    return 1;
  }
  const int32_t started = zorvik_runtime_start_system(engine_string(outbound));
  if (started != 0) {
    std::fprintf(stderr, "zorvik-engine: start failed with %d\n", started);
    return 1;
  }

  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "mode") {
        int mode = 0;
        if (words >> mode) zorvik_panel_proxy_mode(static_cast<int8_t>(mode));
      } else if (command == "switch") {
        std::string path, record;
        if (!(words >> path) || !read_file(path.c_str(), record)) {
          std::fprintf(stderr, "zorvik-engine: switch: cannot read the outbound file\n");
          continue;
        }
        const int32_t rc = zorvik_runtime_start_system(engine_string(record));
        if (rc != 0) std::fprintf(stderr, "zorvik-engine: switch failed with %d\n", rc);
      } else if (command == "ping") {
        ZorvikStringList* list = zorvik_string_list_new();
        std::string path;
        bool readable = true;
        while (words >> path) {
          std::string record;
          if (!read_file(path.c_str(), record)) readable = false;
          zorvik_string_list_push(list, engine_string(record));
        }
        if (!readable) {
          std::fprintf(stderr, "zorvik-engine: ping: cannot read an outbound file\n");
          zorvik_string_list_free(list);
          continue;
        }
        const int32_t rc = zorvik_pin_tcp(list);
        if (rc != 0) std::fprintf(stderr, "zorvik-engine: ping failed with %d\n", rc);
      }
    }
  }).detach();

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  zorvik_stop_runtime();
  // Lets the stop's "Terminal|" reach the output before the process ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return 0;
}
