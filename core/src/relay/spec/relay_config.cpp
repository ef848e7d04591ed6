/*
 * Reads a whole relay chain from settings JSON, finds its innermost dial leaf and prints it for
 * diagnostics. The tag of an object selects a variant alternative, which is emplaced and then
 * filled by the field reader for that layer; nested "inner" objects repeat this one level down.
 * Sarnix settings are stored as written, with unset values left empty, and only effective() turns
 * them into usable parameters with defaults and bounds. leaf() and the diagnostic texts walk the
 * same variants with std::visit, so a new layer has to be added to the tags, the reader switch and
 * the visitors together.
 */
#include "relay/spec/relay_config.hpp"

#include <algorithm>

#include "relay/spec/debug_text.hpp"

namespace zorvik {

namespace {

// Positions in this list are the case numbers in the RelayConfig reader and also follow the
// variant's order, which the is_*() tests rely on. Reordering one without the others would read a
// record as the wrong layer.
constexpr std::string_view kRelayTags[] = {"tcp", "kelmor", "tls", "reality", "sarnix", "xhttp"};
constexpr std::string_view kSarnixInnerTags[] = {"tcp", "kelmor", "tls", "reality", "shadow_tls"};

// A usize that must be above 0.
// Null leaves it unset.
bool read_positive_usize(json::Reader& r, const json::Value& v, std::optional<std::size_t>& out) {
  // The comma expression clears the option and then returns true, so an explicit null counts as a
  // successful read.
  if (v.is_null()) return out.reset(), true;
  std::size_t n = 0;
  if (!json::read_usize(r, v, n)) return false;
  if (n == 0) return r.invalid_value(v, "a usize greater than 0");
  // Assigned only after both checks, so a refused value leaves out as it was.
  out = n;
  return true;
}

bool read_positive_u64(json::Reader& r, const json::Value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return out.reset(), true;
  std::uint64_t n = 0;
  if (!json::read_json(r, v, n)) return false;
  if (n == 0) return r.invalid_value(v, "a u64 greater than 0");
  out = n;
  return true;
}

bool read_sarnix_fields(json::Reader& r, const json::Body& body, SarnixSpec& out) {
  return r.record(body, "struct variant RelayConfig::Sarnix", [&](json::Fields& f) {
    // Only the last two settings are range-checked while reading. A max_stream_window_size of 1000
    // is accepted here and refused later by effective(), and a zero or negative
    // keepalive_interval_secs is valid input that turns keep-alive off. The psk and route readers
    // keep mistyped secrets out of error texts.
    f.required("inner", out.inner)
        .defaulted("psk", out.psk, read_secret)
        .defaulted("route", out.route, read_secret_list)
        .defaulted("keepalive_interval_secs", out.keepalive_interval_secs)
        .defaulted("connection_write_timeout_secs", out.connection_write_timeout_secs)
        .defaulted("max_stream_window_size", out.max_stream_window_size)
        .defaulted("padding_min", out.padding_min)
        .defaulted("padding_max", out.padding_max)
        .defaulted("max_streams_per_connection", out.max_streams_per_connection,
                   read_positive_usize)
        .defaulted("max_connection_age_secs", out.max_connection_age_secs, read_positive_u64);
  });
}

std::chrono::seconds clamp_secs(std::uint64_t secs) {
  const auto cap = static_cast<std::uint64_t>(SarnixSpec::kMaxDuration.count());
  // The minimum is taken while the value is still unsigned: 2^64 - 1 becomes the cap of 3153600000
  // seconds, whereas casting first would turn it into -1.
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, cap)));
}

}  // namespace

LeafRef SarnixInner::leaf() const noexcept {
  // The returned view points into this object. Tls, Reality and ShadowTls share the last branch
  // because each holds a TcpLeaf named inner.
  return std::visit(
      [](const auto& layer) -> LeafRef {
        using T = std::decay_t<decltype(layer)>;
        if constexpr (std::is_same_v<T, TcpTarget>) {
          return LeafRef{&layer.addr};
        } else if constexpr (std::is_same_v<T, KelmorLeaf>) {
          return LeafRef{&layer};
        } else {
          return leaf_of(layer.inner);
        }
      },
      value);
}

LeafRef RelayConfig::leaf() const noexcept {
  return std::visit(
      [](const auto& layer) -> LeafRef {
        using T = std::decay_t<decltype(layer)>;
        if constexpr (std::is_same_v<T, TcpTarget>) {
          return LeafRef{&layer.addr};
        } else if constexpr (std::is_same_v<T, KelmorLeaf>) {
          return LeafRef{&layer};
        } else if constexpr (std::is_same_v<T, TlsSpec> || std::is_same_v<T, RealitySpec>) {
          return leaf_of(layer.inner);
        } else {
          // Sarnix and Xhttp have an inner variant with its own leaf(), so the search goes one
          // level deeper. For sarnix over tls over tcp it runs through SarnixInner::leaf() and
          // leaf_of() to the address in the TcpTarget.
          return layer.inner.leaf();
        }
      },
      value);
}

Result<SarnixParams> SarnixSpec::effective() const {
  SarnixParams p{};
  p.max_stream_window_size = max_stream_window_size.value_or(2097152);
  // The limit itself is allowed: 262144 passes and 262143 fails. Being the only check that returns
  // an error, it comes before the other values are worked out.
  if (p.max_stream_window_size < kMinStreamWindow) {
    return Error(ErrorKind::other, "sarnix: max_stream_window_size must be >= " +
                                       std::to_string(kMinStreamWindow) + " (256 KiB)");
  }
  // Three cases: unset gives 30 seconds, a positive value is used up to the cap, and 0 or less
  // matches neither branch, so the interval stays empty, meaning off. The sign test must precede
  // the unsigned cast, or -1 would become a huge interval.
  if (!keepalive_interval_secs) {
    p.keepalive_interval = std::chrono::seconds(30);
  } else if (*keepalive_interval_secs > 0) {
    p.keepalive_interval = clamp_secs(static_cast<std::uint64_t>(*keepalive_interval_secs));
  }
  p.write_timeout = clamp_secs(connection_write_timeout_secs.value_or(10));
  p.padding_min = padding_min.value_or(64);
  p.padding_max = padding_max.value_or(512);
  // The reader refuses 0 for both; a value built in code gets the same floor.
  p.max_streams_per_connection = std::max<std::size_t>(max_streams_per_connection.value_or(128), 1);
  // Clamped from both sides: unset gives 1800 seconds, 0 is raised to 1, and huge values stop at
  // the cap.
  p.max_connection_age = std::max(clamp_secs(max_connection_age_secs.value_or(1800)),
                                  std::chrono::seconds(1));
  return p;
}

bool read_json(json::Reader& r, const json::Value& v, SarnixInner& out) {
  return r.tagged(
      v, json::Variants{"internally tagged enum SarnixInner", kSarnixInnerTags},
      [&](std::size_t kind, const json::Body& body) {
        // Case numbers are positions in kSarnixInnerTags, with shadow_tls as the default. The
        // names passed along say which enum the record belongs to, since the same field readers
        // also serve RelayConfig.
        switch (kind) {
          case 0:
            return read_tcp_target(r, body, "struct variant SarnixInner::Tcp",
                                   out.value.emplace<SarnixInner::Tcp>());
          case 1: return read_kelmor_fields(r, body, out.value.emplace<SarnixInner::Kelmor>());
          case 2:
            return read_tls(r, body, "struct variant SarnixInner::Tls",
                            out.value.emplace<SarnixInner::Tls>());
          case 3:
            return read_reality(r, body, "struct variant SarnixInner::Reality",
                                out.value.emplace<SarnixInner::Reality>());
          default:
            return read_shadow_tls(r, body, "struct variant SarnixInner::ShadowTls",
                                   out.value.emplace<SarnixInner::ShadowTls>());
        }
      });
}

bool read_json(json::Reader& r, const json::Value& v, RelayConfig& out) {
  return r.tagged(v, json::Variants{"internally tagged enum RelayConfig", kRelayTags},
                  [&](std::size_t kind, const json::Body& body) {
                    // Follows the order of kRelayTags, with xhttp as the default. Emplacing
                    // replaces the previous chain before its fields are read, so after a false
                    // return out may hold an incomplete record.
                    switch (kind) {
                      case 0:
                        return read_tcp_target(r, body, "struct variant RelayConfig::Tcp",
                                               out.value.emplace<RelayConfig::Tcp>());
                      case 1:
                        return read_kelmor_fields(r, body,
                                                  out.value.emplace<RelayConfig::Kelmor>());
                      case 2:
                        return read_tls(r, body, "struct variant RelayConfig::Tls",
                                        out.value.emplace<RelayConfig::Tls>());
                      case 3:
                        return read_reality(r, body, "struct variant RelayConfig::Reality",
                                            out.value.emplace<RelayConfig::Reality>());
                      case 4:
                        return read_sarnix_fields(r, body, out.value.emplace<RelayConfig::Sarnix>());
                      default:
                        return read_xhttp_fields(r, body, out.value.emplace<RelayConfig::Xhttp>());
                    }
                  });
}

// ---- diagnostic texts ----

// The text of whichever layer a variant holds; a Kelmor leaf is named, as
// its record has no name of its own.
template <class Variant>
void append_layer_debug(std::string& out, const Variant& value) {
  std::visit(
      [&](const auto& layer) {
        using T = std::decay_t<decltype(layer)>;
        // The extra wrapper gives "Kelmor(KelmorLeaf { ... })", the same form a TcpLeaf prints;
        // other layers start with their own record name.
        if constexpr (std::is_same_v<T, KelmorLeaf>) {
          out += "Kelmor(";
          append_debug(out, layer);
          out += ')';
        } else {
          append_debug(out, layer);
        }
      },
      value);
}

void append_debug(std::string& out, const SarnixInner& v) { append_layer_debug(out, v.value); }

void append_debug(std::string& out, const SarnixSpec& v) {
  // Shows the settings as configured, not as applied: an unset keepalive_interval_secs prints None
  // although effective() would use 30 seconds. The route reveals only its length, so two entries
  // print as [<redacted>, <redacted>].
  debug_text::Record(out, "Sarnix")
      .raw("inner", debug_string(v.inner))
      .secret("psk")
      .secret_list("route", v.route.size())
      .optional_number("keepalive_interval_secs", v.keepalive_interval_secs)
      .optional_number("connection_write_timeout_secs", v.connection_write_timeout_secs)
      .optional_number("max_stream_window_size", v.max_stream_window_size)
      .optional_number("padding_min", v.padding_min)
      .optional_number("padding_max", v.padding_max)
      .optional_number("max_streams_per_connection", v.max_streams_per_connection)
      .optional_number("max_connection_age_secs", v.max_connection_age_secs)
      .finish();
}

// Adds no RelayConfig wrapper, so a plain TCP chain prints just "Tcp { addr: ... }".
void append_debug(std::string& out, const RelayConfig& v) { append_layer_debug(out, v.value); }

}  // namespace zorvik
