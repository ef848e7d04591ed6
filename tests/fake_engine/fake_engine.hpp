// Control surface of the fake engine library (libzorvik_engine_fake.so),
// which implements ffi/common/zorvik_engine.h for host tests: it records
// every call with its texts, returns scripted result codes and emits output
// texts through out_msg() from a worker thread of its own, as the engine does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define ZORVIK_FAKE_API __attribute__((visibility("default")))

namespace zorvik::fake_engine {

struct Call {
  std::string entry;               // e.g. "zorvik_runtime_setup_system"
  std::vector<std::string> args;   // texts in argument order; integers in decimal
};

// Forgets recorded calls and scripted results, empties the output queue and
// turns the automatic output texts back on.
ZORVIK_FAKE_API void reset();
ZORVIK_FAKE_API std::vector<Call> calls();
// The result an entry point returns from now on (default 0 for all).
ZORVIK_FAKE_API void set_result(const std::string& entry, std::int32_t code);
// When on (the default), a start that returns 0 emits "Started|" and a stop
// emits "Terminal|", from the worker thread.
ZORVIK_FAKE_API void set_auto_output(bool on);
// Queues texts for the worker thread, which hands them to out_msg in order.
ZORVIK_FAKE_API void emit_texts(const std::vector<std::string>& texts);
// Waits until every queued text has been handed to out_msg; false when the
// limit ran out first.
ZORVIK_FAKE_API bool drain(std::chrono::milliseconds limit);
// Engine strings and lists created and not yet freed (ownership checks).
ZORVIK_FAKE_API std::ptrdiff_t live_strings();
ZORVIK_FAKE_API std::ptrdiff_t live_lists();

}  // namespace zorvik::fake_engine
