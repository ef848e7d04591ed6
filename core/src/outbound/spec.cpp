/*
 * Turns an outbound's settings text into an OutboundSpec tree and renders such a tree as
 * diagnostic text with its secrets masked. Reading starts at read_outbound_spec and descends
 * through the read_json overloads, one per type: the stream half ends in relay chains, while the
 * datagram half recurses through nested layers. A false return stops the descent, with the failure
 * recorded in the shared Reader. The append_debug overloads walk the finished tree the same way
 * and need no Reader.
 */
#include "outbound/spec.hpp"

#include "relay/spec/debug_text.hpp"

namespace zorvik {

namespace {

// The position of a tag is the `kind` that read_json for StreamLayer switches on, so this order
// and the case labels must change together. "vless", index 3, is taken by the default branch, and
// so would be a tag appended here without a case of its own.
constexpr std::string_view kStreamTags[] = {"shadowsocks", "anytls", "socks5", "vless"};
// Indexed separately from the stream tags: "socks5" is kind 1 here but kind 2 there.
constexpr std::string_view kDatagramTags[] = {"udp", "socks5", "shadowsocks"};

// Has its own name because read_json for ShadowsocksTransport tries it as one of several shapes.
// All three keys are required, and that is what makes this attempt fail on an object of another
// shape.
bool read_obfs(json::Reader& r, const json::Value& v, ShadowsocksTransport::Obfs& out) {
  return r.record(
      v, "struct variant ShadowsocksTransport::Obfs",
      [&](json::Fields& f) {
        f.required("host", out.host).required("url", out.url).required("inner", out.inner);
      },
      json::Form::map_only);
}

// The last shape tried for a transport. Only `alpn` and `mode` may be absent; the password goes
// through read_secret like the other secrets read here.
bool read_shadow_tls(json::Reader& r, const json::Value& v, ShadowsocksTransport::ShadowTls& out) {
  return r.record(
      v, "struct variant ShadowsocksTransport::ShadowTls",
      [&](json::Fields& f) {
        f.required("password", out.password, read_secret)
            .required("sni", out.sni)
            .defaulted("alpn", out.alpn)
            .optional("mode", out.mode)
            .required("inner", out.inner);
      },
      json::Form::map_only);
}

}  // namespace

// Follows `inner` until a layer is neither socks5 nor shadowsocks. For socks5 over shadowsocks
// over udp it takes two steps and returns the udp layer; called on a udp layer it returns that
// layer itself. The reference points into this tree, so it must not outlive the tree or a change
// to its layers.
const DatagramLayer& DatagramLayer::innermost() const noexcept {
  const DatagramLayer* layer = this;
  for (;;) {
    if (const auto* s = std::get_if<Socks5>(&layer->value)) {
      layer = s->inner.get();
    } else if (const auto* ss = std::get_if<Shadowsocks>(&layer->value)) {
      layer = ss->inner.get();
    } else {
      return *layer;
    }
  }
}

// ---- readers ----

bool read_json(json::Reader& r, const json::Value& v, Socks5AuthSpec& out) {
  return r.record(v, "struct Socks5AuthSpec", [&](json::Fields& f) {
    f.required("user_name", out.user_name).required("password", out.password, read_secret);
  });
}

// No tag names the variant, so the value is buffered to be read up to three times and the first
// shape that fits wins. The order is therefore part of the format. An object with `password`,
// `sni` and `inner` that is no relay chain fails as Obfs for want of `host`, then fits ShadowTls.
bool read_json(json::Reader& r, const json::Value& v, ShadowsocksTransport& out) {
  return r.buffered(v, [&] {
    // Each attempt fills a local of its own, so keys read before an attempt failed never reach
    // `out`.
    RelayConfig relay;
    if (r.attempt([&] { return read_json(r, v, relay); })) {
      out.value = std::move(relay);
      return true;
    }
    ShadowsocksTransport::Obfs obfs;
    if (r.attempt([&] { return read_obfs(r, v, obfs); })) {
      out.value = std::move(obfs);
      return true;
    }
    ShadowsocksTransport::ShadowTls stls;
    if (r.attempt([&] { return read_shadow_tls(r, v, stls); })) {
      out.value = std::move(stls);
      return true;
    }
    // Reached when all three attempts failed; `out` is still as the caller passed it, and the
    // message speaks of the union as a whole.
    return r.fail(v, "data did not match any variant of untagged enum ShadowsocksTransport");
  });
}

// Selects the alternative by tag, then reads the remaining keys straight into it. A failure midway
// leaves that alternative partly filled, so `out` means something only after a true return.
bool read_json(json::Reader& r, const json::Value& v, StreamLayer& out) {
  return r.tagged(
      v, json::Variants{"internally tagged enum StreamLayer", kStreamTags},
      [&](std::size_t kind, const json::Body& body) {
        switch (kind) {
          case 0: {
            auto& ss = out.value.emplace<StreamLayer::Shadowsocks>();
            return r.record(body, "struct variant StreamLayer::Shadowsocks", [&](json::Fields& f) {
              f.required("method", ss.method)
                  .required("password", ss.password, read_secret)
                  .defaulted("identity_keys", ss.identity_keys, read_secret_list)
                  .required("relay", ss.relay);
            });
          }
          case 1: {
            // The emplace sets `client_agent` to kDefaultAnytlsClientAgent, the text that stands
            // when the key is absent.
            auto& any = out.value.emplace<StreamLayer::Anytls>();
            return r.record(body, "struct variant StreamLayer::Anytls", [&](json::Fields& f) {
              f.required("password", any.password, read_secret)
                  .defaulted("client_agent", any.client_agent)
                  .required("relay", any.relay);
            });
          }
          case 2: {
            auto& socks = out.value.emplace<StreamLayer::Socks5>();
            return r.record(body, "struct variant StreamLayer::Socks5", [&](json::Fields& f) {
              f.optional("auth", socks.auth).required("relay", socks.relay);
            });
          }
          // Kind 3, vless. Being the default branch, it also gives the lambda a return value on
          // every path.
          default: {
            auto& vless = out.value.emplace<StreamLayer::Vless>();
            return r.record(body, "struct variant StreamLayer::Vless", [&](json::Fields& f) {
              // The uuid is kept as text, so a malformed one still passes this reader.
              f.required("uuid", vless.uuid, read_secret).required("relay", vless.relay);
            });
          }
        }
      });
}

// Recursive: reading `inner` comes back to this function for the next layer, until a udp layer,
// which has no `inner`, ends the chain.
bool read_json(json::Reader& r, const json::Value& v, DatagramLayer& out) {
  return r.tagged(
      v, json::Variants{"internally tagged enum DatagramLayer", kDatagramTags},
      [&](std::size_t kind, const json::Body& body) {
        switch (kind) {
          case 0: {
            auto& udp = out.value.emplace<DatagramLayer::Udp>();
            return r.record(body, "struct variant DatagramLayer::Udp",
                            [&](json::Fields& f) { f.defaulted("mtu", udp.mtu); });
          }
          case 1: {
            auto& socks = out.value.emplace<DatagramLayer::Socks5>();
            // Reads into `*socks.inner` right after the emplace, which relies on a
            // default-constructed Box already holding a layer.
            return r.record(body, "struct variant DatagramLayer::Socks5",
                            [&](json::Fields& f) { f.required("inner", *socks.inner); });
          }
          default: {
            auto& ss = out.value.emplace<DatagramLayer::Shadowsocks>();
            return r.record(body, "struct variant DatagramLayer::Shadowsocks",
                            [&](json::Fields& f) {
                              f.required("method", ss.method)
                                  .required("password", ss.password, read_secret)
                                  .defaulted("identity_keys", ss.identity_keys, read_secret_list)
                                  .required("inner", *ss.inner);
                            });
          }
        }
      });
}

// Two passes over one object. The first knows only `addr` and must let the layer's keys pass; the
// second reads the layer and must let `addr` pass.
bool read_json(json::Reader& r, const json::Value& v, DatagramEndpoint& out) {
  // "addr" first (and its absence reported before anything about the layer);
  // the layer's tag and keys stand in the same object and are read from the
  // collected entries, so the tag may also be given by index.
  if (!r.record(
          v, "struct DatagramEndpoint",
          [&](json::Fields& f) { f.required("addr", out.addr, read_address); },
          json::Form::map_only)) {
    return false;
  }
  return r.buffered(v, [&] { return read_json(r, v, out.layer); });
}

bool read_json(json::Reader& r, const json::Value& v, OutboundSpec& out) {
  return r.record(v, "struct OutboundSpec", [&](json::Fields& f) {
    // Without `datagram` the field stays empty and the spec describes a stream half only.
    f.required("stream", out.stream).optional("datagram", out.datagram);
  });
}

Result<OutboundSpec, json::Error> read_outbound_spec(std::string_view text) {
  return json::read_text<OutboundSpec>(text);
}

// ---- diagnostic texts ----

void append_debug(std::string& out, const Socks5AuthSpec& v) {
  // secret() receives the field's name and not its value, so the password cannot reach the text.
  debug_text::Record(out, "Socks5AuthSpec").text("user_name", v.user_name).secret("password").finish();
}

// Nested values are rendered first and handed to raw(), while plain strings go through text(). The
// last branch uses std::get, which throws if the variant ever gains an alternative not tested
// above it.
void append_debug(std::string& out, const ShadowsocksTransport& v) {
  if (const auto* relay = std::get_if<RelayConfig>(&v.value)) {
    out += "Relay(";
    append_debug(out, *relay);
    out += ')';
  } else if (const auto* obfs = std::get_if<ShadowsocksTransport::Obfs>(&v.value)) {
    debug_text::Record(out, "Obfs")
        .text("host", obfs->host)
        .text("url", obfs->url)
        .raw("inner", debug_string(obfs->inner))
        .finish();
  } else {
    const auto& stls = std::get<ShadowsocksTransport::ShadowTls>(v.value);
    debug_text::Record(out, "ShadowTls")
        .secret("password")
        .text("sni", stls.sni)
        .text_list("alpn", stls.alpn)
        .optional_text("mode", stls.mode)
        .raw("inner", debug_string(stls.inner))
        .finish();
  }
}

void append_debug(std::string& out, const StreamLayer& v) {
  if (const auto* ss = std::get_if<StreamLayer::Shadowsocks>(&v.value)) {
    // For `identity_keys` only the count is passed on, never a key.
    debug_text::Record(out, "Shadowsocks")
        .text("method", ss->method)
        .secret("password")
        .secret_list("identity_keys", ss->identity_keys.size())
        .raw("relay", debug_string(ss->relay))
        .finish();
  } else if (const auto* any = std::get_if<StreamLayer::Anytls>(&v.value)) {
    debug_text::Record(out, "Anytls")
        .secret("password")
        .text("client_agent", any->client_agent)
        .raw("relay", debug_string(any->relay))
        .finish();
  } else if (const auto* socks = std::get_if<StreamLayer::Socks5>(&v.value)) {
    debug_text::Record(out, "Socks5")
        .raw("auth", socks->auth ? "Some(" + debug_string(*socks->auth) + ")" : "None")
        .raw("relay", debug_string(socks->relay))
        .finish();
  } else {
    const auto& vless = std::get<StreamLayer::Vless>(v.value);
    // The uuid identifies the user to the server, so it is masked like a password.
    debug_text::Record(out, "Vless").secret("uuid").raw("relay", debug_string(vless.relay)).finish();
  }
}

// Prints from the outermost layer inwards, each `inner` being a complete text of its own from the
// same function.
void append_debug(std::string& out, const DatagramLayer& v) {
  if (const auto* udp = std::get_if<DatagramLayer::Udp>(&v.value)) {
    debug_text::Record(out, "Udp").optional_number("mtu", udp->mtu).finish();
  } else if (const auto* socks = std::get_if<DatagramLayer::Socks5>(&v.value)) {
    debug_text::Record(out, "Socks5").raw("inner", debug_string(*socks->inner)).finish();
  } else {
    const auto& ss = std::get<DatagramLayer::Shadowsocks>(v.value);
    debug_text::Record(out, "Shadowsocks")
        .text("method", ss.method)
        .secret("password")
        .secret_list("identity_keys", ss.identity_keys.size())
        .raw("inner", debug_string(*ss.inner))
        .finish();
  }
}

void append_debug(std::string& out, const DatagramEndpoint& v) {
  debug_text::Record(out, "DatagramEndpoint")
      .raw("addr", v.addr.to_string())
      .raw("layer", debug_string(v.layer))
      .finish();
}

void append_debug(std::string& out, const OutboundSpec& v) {
  debug_text::Record(out, "OutboundSpec")
      .raw("stream", debug_string(v.stream))
      .raw("datagram", v.datagram ? "Some(" + debug_string(*v.datagram) + ")" : "None")
      .finish();
}

}  // namespace zorvik
