/*
 * Gives each multiplexer error its text and name from one table and carries it outwards in two
 * forms. to_io_error builds an engine error with the text, while make_error_code packs the variant
 * into an error_code whose category looks the text up again.
 */
#include "relay/sarnix/error.hpp"

#include <array>
#include <string>

namespace zorvik::sarnix {
namespace {

struct Names {
  std::string_view name;
  std::string_view text;
};

// Indexed by the enumerator's value, so the entries must stay in the order of Error, and a new
// variant needs its row at the same position.
constexpr std::array<Names, 15> kNames{{
    {"InvalidVersion", "Received a frame with an invalid version"},
    {"InvalidMsgType", "Received a frame with an invalid message type"},
    {"SessionShutdown", "Session shutdown"},
    {"StreamsExhausted", "No more stream ids to issue"},
    {"DuplicateStream", "Duplicate stream is opened inbound"},
    {"RecvWindowExceeded", "Received window was exceeded"},
    {"Timeout", "Reach an IO deadline"},
    {"StreamClosed", "Using a closed stream"},
    {"UnexpectedFlag", "Get an unexpected flag"},
    {"RemoteGoAway", "Go away message from the other side"},
    {"ConnectionReset", "Stream is reset"},
    {"ConnectionWriteTimeout", "Timeout on write to the underlying stream connection"},
    {"KeepAliveTimeout", "Keepalive timeout"},
    {"SubStreamRemoteClosing", "Remote sub stream is closed"},
    {"WouldBlock", "Sub stream send channel full"},
}};

}  // namespace

std::string_view text(Error e) noexcept { return kNames[static_cast<std::size_t>(e)].text; }
std::string_view debug_name(Error e) noexcept { return kNames[static_cast<std::size_t>(e)].name; }

zorvik::Error to_io_error(Error e) { return to_io_error(e, ErrorKind::other); }
zorvik::Error to_io_error(Error e, ErrorKind kind) { return zorvik::Error(kind, std::string(text(e))); }

namespace {
class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "sarnix"; }
  std::string message(int ev) const override {
    if (ev < 1 || ev > static_cast<int>(kNames.size())) return "sarnix error";
    return std::string(kNames[static_cast<std::size_t>(ev - 1)].text);
  }
  // Every value counts as a failure, even 0, which the default rule would take for success.
  bool failed(int) const noexcept override { return true; }
};
}  // namespace

const boost::system::error_category& error_category() noexcept {
  // Error codes keep a pointer to their category, so one static instance serves them all.
  static const Category category;
  return category;
}

boost::system::error_code make_error_code(Error e) noexcept {
  // Shifted by one to keep 0 unused: Timeout is 6, travels as 7, and message(7) reads row 6.
  return {static_cast<int>(e) + 1, error_category()};
}

}  // namespace zorvik::sarnix
