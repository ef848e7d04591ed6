/*
 * Tracks an account's quota and sends consumption and trace reports. A consumption report first
 * passes local checks, then its JSON body is enciphered, sent and answered through exchange. A
 * reply for the same uid replaces the quota and the reported total, from which sync_flow_msg and
 * the next report's checks then start. Traces take the same route but leave that state alone.
 * Totals passed in are cumulative bytes, while quota and reported amounts count units of 1024
 * bytes.
 */
#include "ffi/common/open_interface.hpp"

#include "ffi/common/api_service.hpp"
#include "ffi/common/report_https.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <limits>

namespace zorvik {
namespace asio = boost::asio;
namespace bj = boost::json;

// XOR with the same byte twice gives back the original, so this restores what detail::scramble
// stored. Both loops must index the key in the same way.
std::string str_encrypt(std::span<const std::uint8_t> stored) {
  std::string out(stored.size(), '\0');
  for (std::size_t i = 0; i < stored.size(); ++i) {
    out[i] = static_cast<char>(stored[i] ^ static_cast<std::uint8_t>(
                                               settings::payload_key[i % settings::payload_key.size()]));
  }
  return out;
}

std::string report_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url.append(path);
  return url;
}

namespace {

Error fail(std::string text) { return Error(ErrorKind::other, std::move(text)); }

// "500 Internal Server Error": the code with its standard reason phrase,
// whatever phrase the server itself sent.
std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  std::string text = std::to_string(status) + " ";
  // A code that Beast has no enumerator for, such as 555, gets a fixed text in place of a phrase.
  if (http::int_to_status(status) == http::status::unknown) return text + "<unknown status code>";
  return text + std::string(http::obsolete_reason(static_cast<http::status>(status)));
}

// Accepts both integer kinds of Boost.JSON but no doubles or strings: 5.0 gives nothing, and
// neither does 2^63, one above the signed maximum.
std::optional<std::int64_t> as_i64(const bj::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(
                                             std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

// The data pointer refers into the parsed root, so an Envelope must not outlive that value.
struct Envelope {
  std::int32_t code = 0;
  const bj::value* data = nullptr;  // null when the key is missing
};

// code (required integer in the signed 64-bit range, kept as its low 32
// bits) and msg (required string); data is looked at by the caller.
std::optional<Envelope> read_envelope(const bj::value& root) {
  if (!root.is_object()) return std::nullopt;
  const auto& obj = root.get_object();
  const auto* code = obj.if_contains("code");
  const auto* msg = obj.if_contains("msg");
  if (!code || !msg || !msg->is_string()) return std::nullopt;
  auto c = as_i64(*code);
  if (!c) return std::nullopt;
  Envelope env;
  // Going through unsigned types makes the cut explicit: 4294967300 becomes 4.
  env.code = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*c)));
  env.data = obj.if_contains("data");
  return env;
}

struct FlowData {
  std::int64_t uid, flow, pflow;
};

// Takes the figures by key from an object or by position from an array of three. One missing or
// non-integer figure empties the whole result, so the caller cannot store half a quota.
std::optional<FlowData> read_flow_data(const bj::value* data) {
  if (!data) return std::nullopt;
  std::optional<std::int64_t> uid, flow, pflow;
  if (data->is_object()) {
    const auto& o = data->get_object();
    if (o.size() == 0) return std::nullopt;
    if (auto* v = o.if_contains("uid")) uid = as_i64(*v);
    if (auto* v = o.if_contains("flow")) flow = as_i64(*v);
    if (auto* v = o.if_contains("pflow")) pflow = as_i64(*v);
  } else if (data->is_array() && data->get_array().size() == 3) {
    const auto& a = data->get_array();
    uid = as_i64(a[0]);
    flow = as_i64(a[1]);
    pflow = as_i64(a[2]);
  }
  if (!uid || !flow || !pflow) return std::nullopt;
  return FlowData{*uid, *flow, *pflow};
}

// Enciphers the body, PUTs it, deciphers and reads the reply envelope.
asio::awaitable<Result<bj::value>> exchange(const std::string& url, const bj::object& body,
                                            std::chrono::steady_clock::duration limit) {
  // An empty cipher text counts as a failed encryption, and nothing is sent.
  const std::string cipher = ApiService::encrypt_api_data(bj::serialize(body));
  if (cipher.empty()) co_return fail("ecode");
  auto reply = co_await https_put(url, cipher, limit);
  if (!reply) co_return fail(reply.error());
  if (reply->status < 200 || reply->status > 299) {
    co_return fail("response status:" + status_text(reply->status));
  }
  auto plain = ApiService::decrypt_api_data(reply->body);
  if (!plain) co_return fail("decode");
  boost::system::error_code ec;
  // This overload reports malformed JSON through ec instead of throwing, so the failure can be
  // returned as a Result.
  bj::value root = bj::parse(*plain, ec);
  if (ec) co_return fail("json deserialize err");
  co_return root;
}

}  // namespace

OpenInterface::OpenInterface(UserInfo user, Device device, std::string host)
    : OpenInterface(std::move(user), std::move(device), std::move(host), Options{}) {}

// Members are initialised in declaration order: consume_ copies host and device, and trace_ then
// moves them. Swapping the two declarations would leave consume_ with moved-from strings.
OpenInterface::OpenInterface(UserInfo user, Device device, std::string host, Options options)
    : uid_(user.uid),
      flow_(user.flow),
      pflow_(user.pflow),
      consume_{host, device, user.uid},
      trace_{std::move(host), std::move(device), user.uid},
      options_(std::move(options)) {
  if (!options_.unix_now) {
    options_.unix_now = []() -> std::optional<std::int64_t> {
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      if (since.count() < 0) return std::nullopt;
      return std::chrono::duration_cast<std::chrono::seconds>(since).count();
    };
  }
}

std::int64_t OpenInterface::remain_flow() { return flow() + pflow(); }

// Works out what is left after traffic not yet reported, without changing the stored quota. Usage
// is charged to flow first and the excess to pflow: with 100 and 50 left, 120 used units give 0
// and 30, and 200 give 0 and 0.
RuntimeMsg OpenInterface::sync_flow_msg(std::uint64_t total) {
  const std::uint64_t reported = reported_total();
  // A total below the reported one counts as no usage; testing first keeps the unsigned
  // subtraction from wrapping. A partial unit is dropped, so 1023 bytes count as 0.
  const std::int64_t used =
      total > reported ? static_cast<std::int64_t>((total - reported) / 1024) : 0;
  const std::int64_t flow = this->flow();
  const std::int64_t pflow = this->pflow();
  msg::Sync sync{uid_, 0, 0};
  if (flow >= used) {
    sync.flow = flow - used;
    sync.pflow = pflow;
  } else {
    const std::int64_t rest = flow + pflow - used;
    sync.pflow = rest < 0 ? 0 : rest;
  }
  return RuntimeMsg{sync};
}

// A total below the reported one is an error, whereas an empty quota, too little new traffic or
// too short a wait is normal and returns "not need". The attempt time changes only after these
// checks pass.
asio::awaitable<Result<std::string>> OpenInterface::report_flow_consume(std::int64_t line,
                                                                        std::uint64_t total) {
  const std::uint64_t reported = reported_total();
  if (total < reported) co_return fail("some thing wrong");
  if (flow() == 0 && pflow() == 0) co_return std::string("not need");
  // 512000 new bytes are enough, 511999 are not. The subtraction cannot wrap, since a smaller
  // total has already returned.
  if (total - reported < kReportThreshold) co_return std::string("not need");
  const auto now = options_.unix_now();
  if (!now) co_return fail("err timer");
  // After an attempt at 10000, a call at 10199 is held back and one at 10200 goes through.
  if (*now < last_attempt_.load(std::memory_order_relaxed) + kReportSpacing) {
    co_return std::string("not need");
  }
  // Taken before anything is sent: a failed report also waits its turn.
  last_attempt_.store(*now, std::memory_order_relaxed);

  bj::object body;
  body["uid"] = uid_;
  body["flow"] = static_cast<std::int64_t>((total - reported) / 1024);
  body["line"] = line;
  write_device_info(body, consume_.device);
  auto root = co_await exchange(report_url(consume_.base, str_encrypt(kReportFlowPathStored)),
                                body, options_.request_limit);
  if (!root) co_return root.error();
  auto env = read_envelope(*root);
  if (!env) co_return fail("json deserialize err");
  auto data = read_flow_data(env->data);
  // The shape of data decides here, not the value of the code, which only serves as the error
  // text.
  if (!data) co_return fail(std::to_string(env->code));
  // A reply naming another uid leaves quota and total as they were, though the result is still
  // "ok".
  if (data->uid == uid_) {
    // Stores the total this report was made from, so bytes counted while the reply was awaited
    // remain for the next one.
    reported_.store(total, std::memory_order_relaxed);
    flow_.store(data->flow, std::memory_order_relaxed);
    pflow_.store(data->pflow, std::memory_order_relaxed);
  }
  co_return std::string("ok");
}

// No threshold or spacing applies here. A string in data is the result whatever the code says;
// without one, the code becomes the error text.
asio::awaitable<Result<std::string>> OpenInterface::report_trace(std::int32_t type,
                                                                 std::string text) {
  bj::object body;
  body["uid"] = uid_;
  body["type"] = type;
  body["data"] = text;
  write_device_info(body, trace_.device);
  auto root = co_await exchange(report_url(trace_.base, str_encrypt(kReportTracePathStored)), body,
                                options_.request_limit);
  if (!root) co_return root.error();
  auto env = read_envelope(*root);
  if (!env) co_return fail("json deserialize err");
  if (env->data && env->data->is_string()) co_return std::string(env->data->get_string());
  co_return fail(std::to_string(env->code));
}

}  // namespace zorvik
