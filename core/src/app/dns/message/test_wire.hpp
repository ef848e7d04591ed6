// Test helper: assembles DNS wire bytes by hand, field by field.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace zorvik::dns::test {

struct Wire {
  std::vector<std::uint8_t> b;

  Wire& u8(unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Wire& u16(unsigned v) { return u8(v >> 8).u8(v); }
  Wire& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
  Wire& raw(std::string_view s) {
    b.insert(b.end(), s.begin(), s.end());
    return *this;
  }
  Wire& bytes(std::initializer_list<unsigned> list) {
    for (unsigned v : list) u8(v);
    return *this;
  }
  // Labels, without the final zero.
  Wire& labels(std::initializer_list<std::string_view> list) {
    for (std::string_view l : list) u8(static_cast<unsigned>(l.size())).raw(l);
    return *this;
  }
  // An uncompressed name with its final zero.
  Wire& name(std::initializer_list<std::string_view> list) { return labels(list).u8(0); }
  Wire& ptr(unsigned offset) { return u16(0xC000 | offset); }
  Wire& header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(ns).u16(ar);
  }
  // type, class, ttl and rdlength of a record, after its owner name.
  Wire& rr(unsigned type, unsigned rclass, std::uint32_t ttl, unsigned rdlength) {
    return u16(type).u16(rclass).u32(ttl).u16(rdlength);
  }
  std::size_t size() const { return b.size(); }
};

// A query as a stub resolver sends it: www.example.com A, RD and AD set, EDNS
// with a 4096-byte UDP size, DO and a client cookie.
inline Wire stub_query() {
  Wire w;
  w.header(0x1a2b, 0x0120, 1, 0, 0, 1);
  w.name({"www", "example", "com"}).u16(1).u16(1);
  w.u8(0).rr(41, 4096, 0x00008000, 12).u16(10).u16(8).bytes({1, 2, 3, 4, 5, 6, 7, 8});
  return w;
}

// Its answer from a recursive server, compressed the usual way: a CNAME to
// edge.example.com (whose "example.com" points into the question), two A
// records of the target and an OPT record.
inline Wire server_answer() {
  Wire w;
  w.header(0x1a2b, 0x8180, 1, 3, 0, 1);
  w.name({"www", "example", "com"}).u16(1).u16(1);  // offsets 12..32
  w.ptr(12).rr(5, 1, 3600, 7).labels({"edge"}).ptr(16);  // "edge" at 45
  w.ptr(45).rr(1, 1, 60, 4).bytes({93, 184, 216, 34});
  w.ptr(45).rr(1, 1, 60, 4).bytes({93, 184, 216, 35});
  w.u8(0).rr(41, 1232, 0, 0);
  return w;
}

}  // namespace zorvik::dns::test
