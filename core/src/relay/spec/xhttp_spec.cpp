/*
 * Reads the XHTTP layer of a relay chain from JSON, finds the dial leaf under it and prints it for
 * diagnostics with secrets masked. read_xhttp_fields starts from entries already collected for the
 * variant and descends through the read_json overloads for headers, limits, the download side and
 * the security layer down to the leaf. The append_debug overloads follow the same nesting, each
 * type printing itself, so masking done by an inner type holds wherever that type appears.
 */
#include "relay/spec/xhttp_spec.hpp"

#include "relay/spec/debug_text.hpp"

namespace zorvik {

namespace {

// The position of a tag is the kind number the reader below switches on, and it may also be
// written in the settings in place of the name. Reordering would change both: 1 means udp here,
// though it means kelmor in the tags of RelayConfig.
constexpr std::string_view kXhttpLeafTags[] = {"tcp", "udp", "kelmor"};
constexpr std::string_view kXhttpInnerTags[] = {"tls", "reality"};

// Goes through the debug text of HeaderSpec for each entry, which is where credential values are
// masked; writing the values directly would bypass that. A list without headers gives [].
void append_headers(debug_text::Record& rec, std::string_view key,
                    const std::vector<HeaderSpec>& headers) {
  std::string list = "[";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) list += ", ";
    append_debug(list, headers[i]);
  }
  list += ']';
  rec.raw(key, list);
}

// Needs a T that debug_string can print. An unset xmux gives None, a set one Some(XmuxSpec ...).
template <class T>
std::string optional_debug(const std::optional<T>& v) {
  if (!v) return "None";
  return "Some(" + debug_string(*v) + ")";
}

}  // namespace

// The result points into this object and is valid only while the object lives and its variant is
// not reassigned.
LeafRef XhttpLeaf::leaf() const noexcept {
  if (const auto* tcp = std::get_if<Tcp>(&value)) return LeafRef{&tcp->addr};
  if (const auto* udp = std::get_if<Udp>(&value)) return LeafRef{&udp->addr};
  // Only Kelmor is left at this point. A fourth alternative would make std::get throw, which ends
  // the program in a noexcept function, so it would need a branch of its own above.
  return LeafRef{&std::get<Kelmor>(value)};
}

// The two layers hold different leaf types: tls an XhttpLeaf with its own leaf(), reality a
// TcpLeaf that goes through the free function leaf_of.
LeafRef XhttpInner::leaf() const noexcept {
  if (const auto* tls = std::get_if<Tls>(&value)) return tls->inner.leaf();
  return leaf_of(std::get<Reality>(value).inner);
}

// Returns a reference to the list of whichever layer is held; copy it if it has to outlive this
// object.
const std::vector<std::string>& XhttpInner::alpn() const noexcept {
  if (const auto* tls = std::get_if<Tls>(&value)) return tls->alpn;
  return std::get<Reality>(value).alpn;
}

// ---- readers ----

bool read_json(json::Reader& r, const json::Value& v, XmuxSpec& out) {
  // Every limit may be left off the end of the array form as well.
  return r.record(v, "struct XmuxSpec", [&](json::Fields& f) {
    // The order of these calls is also the order of the array form, so a new limit belongs at the
    // end or existing arrays change meaning.
    f.defaulted("max_concurrency", out.max_concurrency)
        .defaulted("max_connections", out.max_connections)
        .defaulted("c_max_reuse_times", out.c_max_reuse_times)
        .defaulted("h_max_request_times", out.h_max_request_times)
        .defaulted("h_max_reusable_secs", out.h_max_reusable_secs)
        .defaulted("h_keep_alive_period", out.h_keep_alive_period);
  });
}

bool read_json(json::Reader& r, const json::Value& v, HeaderSpec& out) {
  return r.record(v, "struct HeaderSpec", [&](json::Fields& f) {
    f.required("name", out.name).required("value", out.value);
  });
}

bool read_json(json::Reader& r, const json::Value& v, XhttpLeaf& out) {
  // tagged works out the kind and hands the remaining entries to the callback. The callback first
  // makes the matching alternative active and then fills it in place, so a failed read can leave
  // out already changed.
  return r.tagged(v, json::Variants{"internally tagged enum XhttpLeaf", kXhttpLeafTags},
                  [&](std::size_t kind, const json::Body& body) {
                    switch (kind) {
                      case 0:
                        return read_tcp_target(r, body, "struct variant XhttpLeaf::Tcp",
                                               out.value.emplace<XhttpLeaf::Tcp>());
                      case 1: {
                        auto& udp = out.value.emplace<XhttpLeaf::Udp>();
                        return r.record(body, "struct variant XhttpLeaf::Udp",
                                        [&](json::Fields& f) {
                                          f.required("addr", udp.addr, read_address)
                                              .defaulted("mtu", udp.mtu);
                                        });
                      }
                      // Stands for position 2, kelmor; a tag added to the list needs its own case
                      // or it would be read as kelmor.
                      default:
                        return read_kelmor_fields(r, body, out.value.emplace<XhttpLeaf::Kelmor>());
                    }
                  });
}


bool read_json(json::Reader& r, const json::Value& v, XhttpInner& out) {
  return r.tagged(v, json::Variants{"internally tagged enum XhttpInner", kXhttpInnerTags},
                  [&](std::size_t kind, const json::Body& body) {
                    if (kind == 0) {
                      auto& tls = out.value.emplace<XhttpInner::Tls>();
                      return r.record(body, "struct variant XhttpInner::Tls", [&](json::Fields& f) {
                        // inner is required and comes last, so the array form cannot leave out
                        // alpn or use_client_cert, whereas the record form can.
                        f.required("sni", tls.sni)
                            .defaulted("alpn", tls.alpn)
                            .defaulted("use_client_cert", tls.use_client_cert)
                            .required("inner", tls.inner);
                      });
                    }
                    return read_reality(r, body, "struct variant XhttpInner::Reality",
                                        out.value.emplace<XhttpInner::Reality>());
                  });
}

bool read_json(json::Reader& r, const json::Value& v, XhttpDownloadSpec& out) {
  return r.record(v, "struct XhttpDownloadSpec", [&](json::Fields& f) {
    // In the order shown, host has to follow addr in the array form. The address goes through
    // read_address rather than the plain string reader.
    f.required("addr", out.addr, read_address)
        .required("host", out.host)
        .defaulted("headers", out.headers)
        .defaulted("padding_min", out.padding_min)
        .defaulted("padding_max", out.padding_max)
        .defaulted("xmux", out.xmux)
        .required("inner", out.inner);
  });
}

bool read_xhttp_fields(json::Reader& r, const json::Body& body, XhttpSpec& out) {
  return r.record(body, "struct variant RelayConfig::Xhttp", [&](json::Fields& f) {
    // No default is written here: a missing psk leaves the one XhttpSpec starts with. The key
    // "download" goes into download_spec, and the member download is left alone.
    f.required("path", out.path)
        .required("host", out.host)
        .defaulted("mode", out.mode)
        .defaulted("headers", out.headers)
        .defaulted("padding_min", out.padding_min)
        .defaulted("padding_max", out.padding_max)
        .defaulted("sc_max_each_post_bytes", out.sc_max_each_post_bytes)
        .defaulted("sc_min_posts_interval_ms", out.sc_min_posts_interval_ms)
        .defaulted("no_grpc_header", out.no_grpc_header)
        .defaulted("psk", out.psk, read_secret)
        .defaulted("xmux", out.xmux)
        .defaulted("download", out.download_spec)
        .required("inner", out.inner);
  });
}

// ---- diagnostic texts ----

void append_debug(std::string& out, const XmuxSpec& v) {
  debug_text::Record(out, "XmuxSpec")
      .optional_number("max_concurrency", v.max_concurrency)
      .optional_number("max_connections", v.max_connections)
      .optional_number("c_max_reuse_times", v.c_max_reuse_times)
      .optional_number("h_max_request_times", v.h_max_request_times)
      .optional_number("h_max_reusable_secs", v.h_max_reusable_secs)
      .optional_number("h_keep_alive_period", v.h_keep_alive_period)
      .finish();
}

void append_debug(std::string& out, const HeaderSpec& v) {
  debug_text::Record rec(out, "HeaderSpec");
  rec.text("name", v.name);
  // The decision rests on the name alone. The name is still printed, so Authorization shows up
  // with its value masked.
  if (debug_text::is_secret_header(v.name)) {
    rec.secret("value");
  } else {
    rec.text("value", v.value);
  }
  rec.finish();
}

void append_debug(std::string& out, const XhttpLeaf& v) {
  if (const auto* tcp = std::get_if<XhttpLeaf::Tcp>(&v.value)) return append_debug(out, *tcp);
  if (const auto* udp = std::get_if<XhttpLeaf::Udp>(&v.value)) {
    debug_text::Record(out, "Udp")
        .raw("addr", udp->addr.to_string())
        .optional_number("mtu", udp->mtu)
        .finish();
    return;
  }
  // KelmorLeaf prints its own fields and masks its password and salt; this only adds the name of
  // the alternative around them.
  out += "Kelmor(";
  append_debug(out, std::get<XhttpLeaf::Kelmor>(v.value));
  out += ')';
}

void append_debug(std::string& out, const XhttpInner& v) {
  if (const auto* reality = std::get_if<XhttpInner::Reality>(&v.value)) {
    return append_debug(out, *reality);
  }
  const auto& tls = std::get<XhttpInner::Tls>(v.value);
  // The inner text is already formatted, so it is added raw; as text it would be quoted and
  // escaped a second time.
  debug_text::Record(out, "Tls")
      .text("sni", tls.sni)
      .text_list("alpn", tls.alpn)
      .flag("use_client_cert", tls.use_client_cert)
      .raw("inner", debug_string(tls.inner))
      .finish();
}

void append_debug(std::string& out, const XhttpDownloadSpec& v) {
  // A named object, not a chained temporary, because append_headers takes the record by non-const
  // reference.
  debug_text::Record rec(out, "XhttpDownloadSpec");
  rec.raw("addr", v.addr.to_string()).text("host", v.host);
  append_headers(rec, "headers", v.headers);
  rec.optional_number("padding_min", v.padding_min)
      .optional_number("padding_max", v.padding_max)
      .raw("xmux", optional_debug(v.xmux))
      .raw("inner", debug_string(v.inner))
      .finish();
}

void append_debug(std::string& out, const XhttpSpec& v) {
  debug_text::Record rec(out, "Xhttp");
  rec.text("path", v.path).text("host", v.host).optional_text("mode", v.mode);
  append_headers(rec, "headers", v.headers);
  // no_grpc_header has three states, and unset is shown apart from false. The psk is masked
  // whether it was given or is the default. The resolved download is not printed, only
  // download_spec as read.
  rec.optional_number("padding_min", v.padding_min)
      .optional_number("padding_max", v.padding_max)
      .optional_number("sc_max_each_post_bytes", v.sc_max_each_post_bytes)
      .optional_number("sc_min_posts_interval_ms", v.sc_min_posts_interval_ms)
      .raw("no_grpc_header", !v.no_grpc_header ? std::string("None")
                                               : *v.no_grpc_header ? "Some(true)" : "Some(false)")
      .secret("psk")
      .raw("xmux", optional_debug(v.xmux))
      .raw("download_spec", optional_debug(v.download_spec))
      .raw("inner", debug_string(v.inner))
      .finish();
}

// Takes the list by value, so a caller that passes its own variable keeps it unchanged. An empty
// list becomes ["h2"]; one such as ["http/1.1"] comes back as it was, without h2 added.
std::vector<std::string> default_h2_alpn(std::vector<std::string> alpn) {
  if (alpn.empty()) alpn.emplace_back("h2");
  return alpn;
}

}  // namespace zorvik
