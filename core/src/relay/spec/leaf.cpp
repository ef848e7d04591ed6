/*
 * Reads the innermost parts of a relay chain from settings JSON and prints them back as diagnostic
 * text. A tagged read picks the variant, emplaces an empty record in it and hands that record to a
 * field reader, which declares its keys and the reader for each special value. The TLS, REALITY
 * and ShadowTLS readers also require a nested "inner" leaf, where the nesting ends. Secrets take
 * separate paths both ways: read_secret keeps their values out of type errors, and the printers
 * mask them or leave them out.
 */
#include "relay/spec/leaf.hpp"

#include "relay/spec/debug_text.hpp"

namespace zorvik {

namespace {

// The position of a tag is the kind that the TcpLeaf reader tests, so "tcp" must stay first.
constexpr std::string_view kTcpLeafTags[] = {"tcp", "kelmor"};

// Names a value by its kind only (no contents), for failures about secrets.
std::string kind_only(const json::Value& v) {
  // These four kinds are named here because their description could otherwise show the value; the
  // remaining kinds are left to json::describe.
  switch (v.kind()) {
    case json::Kind::boolean: return "a boolean";
    case json::Kind::integer: return "an integer";
    case json::Kind::floating: return "a floating point number";
    case json::Kind::string: return "a string";
    default: return json::describe(v);
  }
}

bool secret_type_error(json::Reader& r, const json::Value& v, std::string_view expected) {
  // Goes through fail() with a ready-made text instead of invalid_type(), which is handed the
  // value itself.
  return r.fail(v, "invalid type: " + kind_only(v) + ", expected " + std::string(expected));
}

}  // namespace

std::string_view kelmor::method_debug_name(Method m) noexcept {
  switch (m) {
    case Method::None: return "None";
    case Method::Xor: return "Xor";
    case Method::Aes: return "Aes";
  }
  return "Xor";
}

// The result points into the leaf passed in and owns nothing, so it must not outlive that leaf or
// a change of its variant.
LeafRef leaf_of(const TcpLeaf& leaf) noexcept {
  if (const auto* tcp = std::get_if<TcpTarget>(&leaf.value)) return LeafRef{&tcp->addr};
  return LeafRef{&std::get<KelmorLeaf>(leaf.value)};
}

// ---- readers ----

bool read_address(json::Reader& r, const json::Value& v, Address& out) {
  if (!v.is_string()) return r.invalid_type(v, "a string");
  auto parsed = Address::from_str(v.as_string());
  // A text that does not parse is reported at this value with the parser's own message, and out
  // keeps its former address.
  if (!parsed) return r.fail(v, parsed.error().to_string());
  out = std::move(*parsed);
  return true;
}

bool read_secret(json::Reader& r, const json::Value& v, std::string& out) {
  if (!v.is_string()) return secret_type_error(r, v, "a string");
  out = v.as_string();
  return true;
}

bool read_secret_list(json::Reader& r, const json::Value& v, std::vector<std::string>& out) {
  if (!v.is_array()) return secret_type_error(r, v, "a sequence");
  const json::Reader::Within within(r, v);
  // Clearing first makes the new list replace earlier entries instead of extending them. If an
  // item fails, out keeps the entries read before it plus an empty one for the failed item, so
  // callers must not use it after false.
  out.clear();
  for (const json::Value& item : v.items()) {
    if (!read_secret(r, item, out.emplace_back())) return false;
  }
  return true;
}

bool kelmor::read_json(json::Reader& r, const json::Value& v, Method& out) {
  return json::read_enum(r, v, out,
                         {{"none", kelmor::Method::None},
                          {"xor", kelmor::Method::Xor},
                          {"aes", kelmor::Method::Aes}});
}

namespace {

// Both Kelmor readers share this declaration, whether they start from a whole value or from
// entries a tag reader collected, so the accepted keys cannot drift apart. A freshly built
// KelmorLeaf starts with Xor and an mtu of 1400. Password and salt use read_secret, while username
// takes the ordinary reader.
void declare_kelmor(json::Fields& f, KelmorLeaf& out) {
  f.required("addr", out.addr, read_address)
      .required("server", out.server, read_address)
      .required("username", out.username)
      .required("password", out.password, read_secret)
      .defaulted("salt", out.salt, read_secret)
      .defaulted("encrypt", out.encrypt)
      .defaulted("mtu", out.mtu);
}

}  // namespace

bool read_json(json::Reader& r, const json::Value& v, KelmorLeaf& out) {
  return r.record(v, "struct KelmorLeaf", [&](json::Fields& f) { declare_kelmor(f, out); });
}

bool read_kelmor_fields(json::Reader& r, const json::Body& body, KelmorLeaf& out) {
  return r.record(body, "struct KelmorLeaf", [&](json::Fields& f) { declare_kelmor(f, out); });
}

bool read_tcp_target(json::Reader& r, const json::Body& body, std::string_view name,
                     TcpTarget& out) {
  return r.record(body, name, [&](json::Fields& f) { f.required("addr", out.addr, read_address); });
}

bool read_json(json::Reader& r, const json::Value& v, TcpLeaf& out) {
  return r.tagged(v, json::Variants{"internally tagged enum TcpLeaf", kTcpLeafTags},
                  [&](std::size_t kind, const json::Body& body) {
                    // Kind 0 is "tcp" and the only other tag is "kelmor". The emplace discards
                    // what out held before any field is read, so a failed read leaves a new,
                    // perhaps partly filled record behind.
                    if (kind == 0) {
                      return read_tcp_target(r, body, "struct variant TcpLeaf::Tcp",
                                             out.value.emplace<TcpTarget>());
                    }
                    return read_kelmor_fields(r, body, out.value.emplace<KelmorLeaf>());
                  });
}

bool read_tls(json::Reader& r, const json::Body& body, std::string_view name, TlsSpec& out) {
  return r.record(body, name, [&](json::Fields& f) {
    f.required("sni", out.sni)
        .defaulted("alpn", out.alpn)
        .defaulted("use_client_cert", out.use_client_cert)
        .required("inner", out.inner);
  });
}

bool read_reality(json::Reader& r, const json::Body& body, std::string_view name,
                  RealitySpec& out) {
  // Of these fields only short_id is treated as a secret, here and in the diagnostic text;
  // public_key is read and printed openly.
  return r.record(body, name, [&](json::Fields& f) {
    f.required("sni", out.sni)
        .required("public_key", out.public_key)
        .required("short_id", out.short_id, read_secret)
        .optional("client_version", out.client_version)
        .defaulted("alpn", out.alpn)
        .defaulted("use_client_cert", out.use_client_cert)
        .required("inner", out.inner);
  });
}

bool read_shadow_tls(json::Reader& r, const json::Body& body, std::string_view name,
                     ShadowTlsSpec& out) {
  return r.record(body, name, [&](json::Fields& f) {
    f.required("password", out.password, read_secret)
        .required("sni", out.sni)
        .defaulted("alpn", out.alpn)
        .optional("mode", out.mode)
        .required("inner", out.inner);
  });
}

// ---- diagnostic texts ----

void append_debug(std::string& out, const KelmorLeaf& v) {
  // Password and salt are not even named here; finish(true) marks the gap, so the text ends with
  // "mtu: 1400, .. }" for the initial mtu.
  debug_text::Record(out, "KelmorLeaf")
      .raw("addr", v.addr.to_string())
      .raw("server", v.server.to_string())
      .text("username", v.username)
      .raw("encrypt", kelmor::method_debug_name(v.encrypt))
      .number("mtu", v.mtu)
      .finish(/*more=*/true);
}

void append_debug(std::string& out, const TcpTarget& v) {
  debug_text::Record(out, "Tcp").raw("addr", v.addr.to_string()).finish();
}

void append_debug(std::string& out, const TcpLeaf& v) {
  // The TCP case prints as "Tcp { addr: ... }" without a wrapper, while the other case becomes
  // "Kelmor(KelmorLeaf { ... })".
  if (const auto* tcp = std::get_if<TcpTarget>(&v.value)) return append_debug(out, *tcp);
  out += "Kelmor(";
  append_debug(out, std::get<KelmorLeaf>(v.value));
  out += ')';
}

void append_debug(std::string& out, const TlsSpec& v) {
  // The inner leaf is formatted into its own string first and added with raw(), since text() would
  // quote and escape the nested record.
  debug_text::Record(out, "Tls")
      .text("sni", v.sni)
      .text_list("alpn", v.alpn)
      .flag("use_client_cert", v.use_client_cert)
      .raw("inner", debug_string(v.inner))
      .finish();
}

void append_debug(std::string& out, const RealitySpec& v) {
  debug_text::Record(out, "Reality")
      .text("sni", v.sni)
      .text("public_key", v.public_key)
      .secret("short_id")
      .optional_text("client_version", v.client_version)
      .text_list("alpn", v.alpn)
      .flag("use_client_cert", v.use_client_cert)
      .raw("inner", debug_string(v.inner))
      .finish();
}

void append_debug(std::string& out, const ShadowTlsSpec& v) {
  debug_text::Record(out, "ShadowTls")
      .secret("password")
      .text("sni", v.sni)
      .text_list("alpn", v.alpn)
      .optional_text("mode", v.mode)
      .raw("inner", debug_string(v.inner))
      .finish();
}

}  // namespace zorvik
