// The engine's own log: short records (a run starts or stops, the line
// changes, something fails) with a category and a level. They go to one sink,
// which the host interface installs once (the system log); without a sink
// they are dropped. Writing never blocks on the sink's output: a sink that
// does I/O hands the record to a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace zorvik::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "core": the engine runtime and the modules under it; "fficommon": the host
// interface (set-up and start entry points, environment record, reports).
enum class Category : std::uint8_t { core, fficommon };

std::string_view category_name(Category c) noexcept;
std::string_view level_name(Level l) noexcept;

// Receives every record, of every level; may be called from any thread.
using Sink = std::function<void(Category, Level, std::string_view message)>;

// Installs `sink` for every later record (an empty one drops them) and
// returns the one it replaces.
Sink set_sink(Sink sink);

// Hands one record to the sink. Never throws.
void write(Category category, Level level, std::string_view message) noexcept;

inline void info(Category c, std::string_view message) noexcept { write(c, Level::info, message); }
inline void warn(Category c, std::string_view message) noexcept { write(c, Level::warn, message); }
inline void error(Category c, std::string_view message) noexcept {
  write(c, Level::error, message);
}

}  // namespace zorvik::log
