/*
 * Turns DNS wire bytes into a Message and back. parse moves a Reader through the header, the
 * questions and the three record sections; read_rdata decodes each record by its rdata_kind, and
 * read_edns folds the OPT record into Message::edns and the rcode. encode sizes a buffer for
 * encode_into, whose Writer compresses names against earlier ones and fills in the header last,
 * when the counts and the TC flag are known. The Reader's fixed-width reads do not check bounds,
 * so callers test first, while the Writer's write methods check for room themselves and return
 * false.
 */
#include "app/dns/message/message.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zorvik::dns {
// Lets the Reader fill a Name's label bytes in place. The size leaves out the closing zero byte;
// the Reader caps it so that it fits the one-byte field.
struct NameWireAccess {
  static std::uint8_t* data(Name& n) noexcept { return n.wire_.data(); }
  static void set_size(Name& n, std::size_t size) noexcept {
    n.size_ = static_cast<std::uint8_t>(size);
  }
};

namespace {

constexpr std::size_t header_size = 12;
constexpr std::size_t min_question_size = 5;  // root name, type, class
constexpr std::size_t min_record_size = 11;   // root name, type, class, ttl, rdlength
// A pointer chain is already finite because every pointer must point before the
// previous one; this cap only keeps the work per name small.
constexpr std::size_t max_pointer_hops = 64;

// bad reports wire data that cannot be read, bad_input a message or buffer from the caller that
// cannot be written. The error kind tells the two apart.
Error bad(std::string what) { return Error(ErrorKind::invalid_data, "dns message: " + what); }
Error bad_input(std::string what) {
  return Error(ErrorKind::invalid_input, "dns message: " + what);
}

// Network order, high byte first: 0x01 0x2c gives 300. The caller must know that both bytes exist.
std::uint16_t get16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const std::uint8_t* p) noexcept {
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted left by 24 would
  // not fit an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

// ---------------------------------------------------------------------------
// Reader

class Reader {
 public:
  // Only a view is kept, so the bytes must outlive the Reader and any pointer returned by take.
  explicit Reader(std::span<const std::uint8_t> msg) noexcept : msg_(msg) {}

  std::size_t pos() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return msg_.size() - pos_; }

  // Reads a name at the current position, following compression pointers.
  // `end` bounds the bytes that lie in place (the end of the record data for a
  // name inside rdata); the position moves past those bytes only.
  Result<void> name(Name& out, std::size_t end) {
    // Labels are written straight into the caller's Name, and its size is set only on success.
    // After an error the contents of `out` must not be used.
    std::uint8_t* buf = NameWireAccess::data(out);
    std::size_t len = 0;
    std::size_t cur = pos_;
    std::size_t limit = end;
    std::size_t run_start = pos_;  // a pointer must point before the run it ends
    std::size_t hops = 0;
    bool jumped = false;
    for (;;) {
      // Walk a run of plain labels, then copy the run in one piece.
      const std::size_t run = cur;
      std::uint8_t b = 0;
      for (;;) {
        if (cur >= limit) return bad("name runs past the end of its data");
        b = msg_[cur];
        // Stops at the closing zero, or at a byte too large to be a label length, which is either
        // a pointer or a reserved type.
        if (b == 0 || b > Name::max_label_length) break;
        // cur is below limit here, so the subtraction cannot wrap.
        if (b > limit - cur - 1) return bad("label runs past the end of its data");
        cur += 1u + b;
        // +1 for the final zero still to come.
        if (len + (cur - run) + 1 > Name::max_wire_length) return bad("name longer than 255 bytes");
      }
      // The length was checked at every label, so the copy fits. Length bytes are copied along
      // with the text: 3 "www" 7 "example" is a run of 12 bytes.
      std::memcpy(buf + len, msg_.data() + run, cur - run);
      len += cur - run;
      if (b == 0) {
        // After a jump the position was already set just behind the first pointer and must stay
        // there.
        if (!jumped) pos_ = cur + 1;
        NameWireAccess::set_size(out, len);
        return {};
      }
      // Both top bits set mark a pointer; 01 and 10 are reserved.
      if ((b & 0xC0) != 0xC0) return bad("reserved label type in a name");
      if (limit - cur < 2) return bad("compression pointer runs past the end of its data");
      // The lower 14 bits are an offset from the start of the message: 0xC00C points to byte 12,
      // right behind the header.
      const std::size_t target = get16(msg_.data() + cur) & 0x3FFF;
      // The comparison is with the start of the current run, not with the pointer's own place. In
      // a name that starts at 40, a pointer to 12 is fine, but one to 40 would read the same
      // labels again without end.
      if (target >= run_start) return bad("compression pointer does not point backwards");
      // 64 pointers are followed and the 65th is refused.
      if (++hops > max_pointer_hops) return bad("too many compression pointers in a name");
      // Reading goes on behind the first pointer, however many more are followed.
      if (!jumped) {
        pos_ = cur + 2;
        jumped = true;
      }
      cur = target;
      run_start = target;
      // The target lies outside the record data, so from here only the end of the message bounds
      // the name.
      limit = msg_.size();
    }
  }

  // The first comparison keeps the subtraction from wrapping when the position is already past
  // `end`.
  bool has(std::size_t n, std::size_t end) const noexcept { return pos_ <= end && end - pos_ >= n; }
  // This and the reads below neither check bounds nor report errors; a successful has() must come
  // first.
  std::uint8_t u8() noexcept { return msg_[pos_++]; }
  std::uint16_t u16() noexcept {
    const std::uint16_t v = get16(msg_.data() + pos_);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() noexcept {
    const std::uint32_t v = get32(msg_.data() + pos_);
    pos_ += 4;
    return v;
  }
  const std::uint8_t* take(std::size_t n) noexcept {
    const std::uint8_t* p = msg_.data() + pos_;
    pos_ += n;
    return p;
  }

 private:
  std::span<const std::uint8_t> msg_;
  std::size_t pos_ = 0;
};

std::string type_text(RecordType t) { return std::to_string(static_cast<unsigned>(t)); }

// The caller must have checked that len bytes are present. On success the position is exactly at
// the end of the record data, where the next record begins.
Result<void> read_rdata(Reader& r, RdataKind kind, RecordType type, std::size_t len, Rdata& out) {
  const std::size_t end = r.pos() + len;
  auto exact = [&](std::size_t n) -> Result<void> {
    if (len != n) {
      return bad("record data of type " + type_text(type) + " has length " + std::to_string(len) +
                 ", its layout needs " + std::to_string(n));
    }
    return {};
  };
  // A name that must end exactly where the record data ends.
  auto last_name = [&](Name& n) -> Result<void> {
    // The position is compared, not the length of the name, because a compressed name decodes to
    // more bytes than it takes up: a CNAME whose data is just 0xC00C has a length of 2.
    if (auto e = r.name(n, end); !e) return e;
    if (r.pos() != end) return bad("record data of type " + type_text(type) + " has extra bytes");
    return {};
  };
  switch (kind) {
    case RdataKind::a: {
      if (auto e = exact(4); !e) return e;
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), r.take(4), 4);
      out.emplace<A>(A{boost::asio::ip::address_v4(b)});
      return {};
    }
    case RdataKind::aaaa: {
      if (auto e = exact(16); !e) return e;
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), r.take(16), 16);
      out.emplace<Aaaa>(Aaaa{boost::asio::ip::address_v6(b)});
      return {};
    }
    case RdataKind::domain_name:
      return last_name(out.emplace<DomainName>().name);
    case RdataKind::mx: {
      if (!r.has(2, end)) return bad("MX record data too short");
      Mx& mx = out.emplace<Mx>();
      mx.preference = r.u16();
      return last_name(mx.exchange);
    }
    case RdataKind::txt: {
      Txt& txt = out.emplace<Txt>();
      // Empty record data gives no strings at all, while a length byte of 0 gives one empty
      // string. The loop condition guarantees the byte that u8 reads.
      while (r.pos() < end) {
        const std::size_t n = r.u8();
        if (!r.has(n, end)) return bad("TXT string runs past the end of its record");
        const auto* p = r.take(n);
        txt.strings.emplace_back(reinterpret_cast<const char*>(p), n);
      }
      return {};
    }
    case RdataKind::soa: {
      Soa& soa = out.emplace<Soa>();
      if (auto e = r.name(soa.mname, end); !e) return e;
      if (auto e = r.name(soa.rname, end); !e) return e;
      // Five 32-bit numbers must follow the two names. The first test guards the subtraction in
      // the second.
      if (r.pos() > end || end - r.pos() != 20) return bad("SOA record data has the wrong length");
      soa.serial = r.u32();
      soa.refresh = r.u32();
      soa.retry = r.u32();
      soa.expire = r.u32();
      soa.minimum = r.u32();
      return {};
    }
    case RdataKind::srv: {
      if (!r.has(6, end)) return bad("SRV record data too short");
      Srv& srv = out.emplace<Srv>();
      srv.priority = r.u16();
      srv.weight = r.u16();
      srv.port = r.u16();
      return last_name(srv.target);
    }
    case RdataKind::opaque:
      break;
  }
  // A type without a layout of its own keeps its raw bytes, and names inside it are not expanded.
  const auto* p = r.take(len);
  out.emplace<Opaque>().bytes.assign(p, p + len);
  return {};
}

Result<void> read_edns(Reader& r, std::size_t len, std::uint16_t rclass, std::uint32_t ttl,
                       Message& m) {
  Edns e;
  e.udp_size = rclass;
  // OPT uses the TTL field for other values: the top byte extends the rcode, the next is the
  // version, and bit 0x8000 is DNSSEC OK. A TTL of 0x01008000 means extension 1, version 0 and
  // DNSSEC OK set.
  const std::uint16_t ext_rcode = static_cast<std::uint16_t>(ttl >> 24);
  e.version = static_cast<std::uint8_t>(ttl >> 16);
  e.dnssec_ok = (ttl & 0x8000u) != 0;
  e.flags = static_cast<std::uint16_t>(ttl & 0x7FFFu);
  const std::size_t end = r.pos() + len;
  while (r.pos() < end) {
    // Each option starts with a two-byte code and a two-byte length.
    if (!r.has(4, end)) return bad("EDNS option header runs past the end of the OPT record");
    EdnsOption o;
    o.code = r.u16();
    const std::size_t n = r.u16();
    if (!r.has(n, end)) return bad("EDNS option runs past the end of the OPT record");
    const auto* p = r.take(n);
    o.data.assign(p, p + n);
    e.options.push_back(std::move(o));
  }
  // The header supplies the low four bits and OPT the upper eight, so extension 1 with header
  // rcode 0 gives 16. The header must be read first, and a second call would shift in the wrong
  // value; parse refuses a second OPT record for that reason among others.
  m.header.rcode = static_cast<Rcode>((ext_rcode << 4) | static_cast<std::uint16_t>(m.header.rcode));
  m.edns = std::move(e);
  return {};
}

// ---------------------------------------------------------------------------
// Writer

// Names written so far, by label-aligned suffix, for compression. Entries point
// into the Name objects of the message being written, which outlive the write.
// Only exact byte matches are used, so that a name keeps the case it has.
class CompressionTable {
 public:
  // When the table is full, further suffixes are simply not recorded; names still come out
  // correct, only longer.
  static constexpr std::size_t capacity = 64;

  std::size_t size() const noexcept { return count_; }
  // Entries are appended in writing order, so going back to an earlier count removes exactly those
  // added since.
  void truncate(std::size_t n) noexcept { count_ = n; }

  void add(const std::uint8_t* suffix, std::size_t len, std::size_t offset) noexcept {
    // A pointer has 14 bits for its offset, so nothing beyond byte 16383 can be pointed to.
    if (count_ == capacity || offset > 0x3FFF) return;
    entries_[count_++] = {suffix, static_cast<std::uint8_t>(len), static_cast<std::uint16_t>(offset)};
  }
  // Offset of an earlier copy of this suffix, or -1.
  int find(const std::uint8_t* suffix, std::size_t len) const noexcept {
    for (std::size_t i = 0; i < count_; ++i) {
      const Entry& e = entries_[i];
      if (e.len == len && std::memcmp(e.suffix, suffix, len) == 0) return e.offset;
    }
    return -1;
  }

 private:
  struct Entry {
    const std::uint8_t* suffix;
    std::uint8_t len;
    std::uint16_t offset;
  };
  // Left uninitialised; only the first count_ entries hold values.
  std::array<Entry, capacity> entries_;
  std::size_t count_ = 0;
};

// no_room can be met by truncating the message, while invalid means that the record cannot be
// written at any size.
enum class WriteStatus { ok, no_room, invalid };

class Writer {
 public:
  explicit Writer(std::span<std::uint8_t> out) noexcept : out_(out), limit_(out.size()) {}

  std::size_t pos() const noexcept { return pos_; }
  void rewind(std::size_t pos) noexcept { pos_ = pos; }
  // Lowered while records are written, to hold back the space of the OPT record.
  void set_limit(std::size_t limit) noexcept { limit_ = std::min(limit, out_.size()); }
  std::size_t table_size() const noexcept { return table_.size(); }
  void truncate_table(std::size_t n) noexcept { table_.truncate(n); }
  std::uint8_t* at(std::size_t pos) noexcept { return out_.data() + pos; }

  // The first comparison keeps the subtraction from wrapping if the limit is set below the
  // position.
  bool room(std::size_t n) const noexcept { return pos_ <= limit_ && limit_ - pos_ >= n; }
  bool u8(std::uint8_t v) noexcept {
    if (!room(1)) return false;
    out_[pos_++] = v;
    return true;
  }
  bool u16(std::uint16_t v) noexcept {
    if (!room(2)) return false;
    out_[pos_++] = static_cast<std::uint8_t>(v >> 8);
    out_[pos_++] = static_cast<std::uint8_t>(v);
    return true;
  }
  bool u32(std::uint32_t v) noexcept {
    // Can fail after the upper half is written; encode_into then rewinds over the partial record
    // or gives up.
    return u16(static_cast<std::uint16_t>(v >> 16)) && u16(static_cast<std::uint16_t>(v));
  }
  bool bytes(const void* p, std::size_t n) noexcept {
    if (!room(n)) return false;
    // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
    if (n > 0) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
    return true;
  }

  // Writes a name, pointing to an earlier copy of its longest known suffix when
  // `compress` is set. Every suffix written in place becomes a target for later
  // names either way.
  bool name(const Name& n, bool compress) noexcept {
    const auto wire = n.wire_labels();
    const std::uint8_t* p = wire.data();
    const std::size_t len = wire.size();
    // Find the longest suffix written before; the labels ahead of it are then
    // copied in one piece.
    std::size_t split = 0;
    int target = -1;
    if (compress) {
      for (; split < len; split += 1u + p[split]) {
        target = table_.find(p + split, len - split);
        if (target >= 0) break;
      }
    } else {
      split = len;
    }
    const std::size_t start = pos_;
    if (!bytes(p, split)) return false;
    // Only labels written in place are recorded, since the rest was found in the table already.
    // This happens before the pointer or closing zero is written, so a failure there leaves
    // entries that encode_into must take back.
    for (std::size_t off = 0; off < split; off += 1u + p[off]) {
      table_.add(p + off, len - off, start + off);
    }
    // Offsets in the table are at most 0x3FFF, so they never touch the two marker bits.
    if (target >= 0) return u16(static_cast<std::uint16_t>(0xC000 | target));
    return u8(0);
  }

 private:
  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  CompressionTable table_;
};

const char* kind_name(RdataKind k) {
  switch (k) {
    case RdataKind::opaque: return "opaque";
    case RdataKind::a: return "A";
    case RdataKind::aaaa: return "AAAA";
    case RdataKind::domain_name: return "domain name";
    case RdataKind::mx: return "MX";
    case RdataKind::txt: return "TXT";
    case RdataKind::soa: return "SOA";
    case RdataKind::srv: return "SRV";
  }
  return "?";
}

// Writes the data of one record after its length field; `error` gets the text
// of an invalid record.
WriteStatus write_rdata(Writer& w, const Record& rec, std::string& error) {
  const RdataKind want = rdata_kind(rec.type, rec.rclass);
  // RdataKind values are compared with positions in the Rdata variant, so the enumerators and the
  // alternatives must stay in the same order.
  if (static_cast<std::size_t>(want) != rec.data.index()) {
    error = "record of type " + type_text(rec.type) + " carries " +
            kind_name(static_cast<RdataKind>(rec.data.index())) + " data, its layout is " +
            kind_name(want);
    return WriteStatus::invalid;
  }
  bool ok = true;
  // Compression inside record data only for the types of RFC 1035; SRV
  // targets are written in full (RFC 2782).
  switch (want) {
    case RdataKind::a: ok = w.bytes(std::get<A>(rec.data).address.to_bytes().data(), 4); break;
    case RdataKind::aaaa:
      ok = w.bytes(std::get<Aaaa>(rec.data).address.to_bytes().data(), 16);
      break;
    case RdataKind::domain_name: ok = w.name(std::get<DomainName>(rec.data).name, true); break;
    case RdataKind::mx: {
      const auto& mx = std::get<Mx>(rec.data);
      ok = w.u16(mx.preference) && w.name(mx.exchange, true);
      break;
    }
    case RdataKind::txt:
      // Once the room has run out nothing more is written, but the lengths are still checked, so
      // an overlong string is reported as invalid either way.
      for (const auto& s : std::get<Txt>(rec.data).strings) {
        if (s.size() > 255) {
          error = "TXT string longer than 255 bytes";
          return WriteStatus::invalid;
        }
        ok = ok && w.u8(static_cast<std::uint8_t>(s.size())) && w.bytes(s.data(), s.size());
      }
      break;
    case RdataKind::soa: {
      const auto& s = std::get<Soa>(rec.data);
      ok = w.name(s.mname, true) && w.name(s.rname, true) && w.u32(s.serial) &&
           w.u32(s.refresh) && w.u32(s.retry) && w.u32(s.expire) && w.u32(s.minimum);
      break;
    }
    case RdataKind::srv: {
      const auto& s = std::get<Srv>(rec.data);
      ok = w.u16(s.priority) && w.u16(s.weight) && w.u16(s.port) && w.name(s.target, false);
      break;
    }
    case RdataKind::opaque: {
      const auto& b = std::get<Opaque>(rec.data).bytes;
      if (b.size() > 0xFFFF) {
        error = "record data longer than 65535 bytes";
        return WriteStatus::invalid;
      }
      ok = w.bytes(b.data(), b.size());
      break;
    }
  }
  return ok ? WriteStatus::ok : WriteStatus::no_room;
}

WriteStatus write_record(Writer& w, const Record& rec, std::string& error) {
  // write_edns is the one place that writes an OPT record. One among the sections could end up as
  // a second, which parse refuses.
  if (rec.type == RecordType::opt) {
    error = "OPT record among the sections; EDNS goes in Message::edns";
    return WriteStatus::invalid;
  }
  if (!w.name(rec.name, true) || !w.u16(static_cast<std::uint16_t>(rec.type)) ||
      !w.u16(static_cast<std::uint16_t>(rec.rclass)) || !w.u32(rec.ttl) || !w.u16(0)) {
    return WriteStatus::no_room;
  }
  // The length went out as a zero placeholder, because compression makes it unknown until the data
  // is written. With the field at 40 and the position at 46 afterwards, the data is 46 - 40 - 2 =
  // 4 bytes long.
  const std::size_t len_at = w.pos() - 2;
  const WriteStatus st = write_rdata(w, rec, error);
  if (st != WriteStatus::ok) return st;
  const std::size_t len = w.pos() - len_at - 2;
  if (len > 0xFFFF) {
    error = "record data longer than 65535 bytes";
    return WriteStatus::invalid;
  }
  w.at(len_at)[0] = static_cast<std::uint8_t>(len >> 8);
  w.at(len_at)[1] = static_cast<std::uint8_t>(len);
  return WriteStatus::ok;
}

// The exact size and not a bound, as encode_into reserves this much and write_edns derives the
// data length from it. One option of 8 bytes gives 11 + 4 + 8 = 23, so a data length of 12.
std::size_t edns_size(const Edns& e) noexcept {
  std::size_t n = min_record_size;
  for (const auto& o : e.options) n += 4 + o.data.size();
  return n;
}

bool write_edns(Writer& w, const Edns& e, std::uint16_t ext_rcode) {
  // The reverse of read_edns: rcode 16 arrives as extension 1 and goes into the top byte. The
  // flags are masked because bit 0x8000 belongs to dnssec_ok.
  const std::uint32_t ttl = (std::uint32_t{ext_rcode} << 24) | (std::uint32_t{e.version} << 16) |
                            (e.dnssec_ok ? 0x8000u : 0u) | (e.flags & 0x7FFFu);
  bool ok = w.u8(0) && w.u16(static_cast<std::uint16_t>(RecordType::opt)) && w.u16(e.udp_size) &&
            w.u32(ttl) && w.u16(static_cast<std::uint16_t>(edns_size(e) - min_record_size));
  for (const auto& o : e.options) {
    ok = ok && w.u16(o.code) && w.u16(static_cast<std::uint16_t>(o.data.size())) &&
         w.bytes(o.data.data(), o.data.size());
  }
  return ok;
}

std::size_t name_bound(const Name& n) noexcept { return n.wire_length(); }

std::size_t record_bound(const Record& r) noexcept {
  // The 10 bytes are type, class, TTL and data length. Names are counted in full, as if nothing
  // were compressed.
  std::size_t n = name_bound(r.name) + 10;
  // Goes by the data held and leaves a mismatch with the type to write_rdata. A new Rdata
  // alternative needs a branch here: without one the code still compiles, but the bound comes out
  // too small and encode may report that the message does not fit.
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, Opaque>) n += d.bytes.size();
        else if constexpr (std::is_same_v<T, A>) n += 4;
        else if constexpr (std::is_same_v<T, Aaaa>) n += 16;
        else if constexpr (std::is_same_v<T, DomainName>) n += name_bound(d.name);
        else if constexpr (std::is_same_v<T, Mx>) n += 2 + name_bound(d.exchange);
        else if constexpr (std::is_same_v<T, Txt>) {
          for (const auto& s : d.strings) n += 1 + s.size();
        } else if constexpr (std::is_same_v<T, Soa>) {
          n += name_bound(d.mname) + name_bound(d.rname) + 20;
        } else if constexpr (std::is_same_v<T, Srv>) {
          n += 6 + name_bound(d.target);
        }
      },
      r.data);
  return n;
}

}  // namespace

// Reader and writer both choose the layout here, so they cannot disagree. Records of class ANY or
// NONE, as used in dynamic updates, may have empty data, which an A layout would refuse. The A,
// AAAA and SRV layouts hold for class IN only.
RdataKind rdata_kind(RecordType type, RecordClass rclass) noexcept {
  if (rclass == RecordClass::any || rclass == RecordClass::none) return RdataKind::opaque;
  switch (type) {
    case RecordType::a: return rclass == RecordClass::in ? RdataKind::a : RdataKind::opaque;
    case RecordType::aaaa: return rclass == RecordClass::in ? RdataKind::aaaa : RdataKind::opaque;
    case RecordType::srv: return rclass == RecordClass::in ? RdataKind::srv : RdataKind::opaque;
    case RecordType::ns:
    case RecordType::cname:
    case RecordType::ptr: return RdataKind::domain_name;
    case RecordType::mx: return RdataKind::mx;
    case RecordType::txt: return RdataKind::txt;
    case RecordType::soa: return RdataKind::soa;
    default: return RdataKind::opaque;
  }
}

Record Record::a(Name name, std::uint32_t ttl, boost::asio::ip::address_v4 address) {
  return Record{std::move(name), RecordType::a, RecordClass::in, ttl, A{address}};
}
Record Record::aaaa(Name name, std::uint32_t ttl, boost::asio::ip::address_v6 address) {
  return Record{std::move(name), RecordType::aaaa, RecordClass::in, ttl, Aaaa{address}};
}
Record Record::cname(Name name, std::uint32_t ttl, Name target) {
  return Record{std::move(name), RecordType::cname, RecordClass::in, ttl,
                DomainName{std::move(target)}};
}

Result<Message> parse(std::span<const std::uint8_t> wire) {
  if (wire.size() < header_size) return bad("shorter than the 12-byte header");
  if (wire.size() > max_message_size) return bad("longer than 65535 bytes");
  Reader r(wire);
  Message m;
  m.header.id = r.u16();
  // For example, 0x8180 is a response with RD and RA set, opcode 0 and rcode 0. Bit 0x0040 is not
  // kept.
  const std::uint16_t flags = r.u16();
  m.header.qr = flags & 0x8000;
  m.header.opcode = static_cast<Opcode>((flags >> 11) & 0xF);
  m.header.aa = flags & 0x0400;
  m.header.tc = flags & 0x0200;
  m.header.rd = flags & 0x0100;
  m.header.ra = flags & 0x0080;
  m.header.ad = flags & 0x0020;
  m.header.cd = flags & 0x0010;
  // Only the low four bits; an OPT record further on may add the upper eight.
  m.header.rcode = static_cast<Rcode>(flags & 0xF);
  const std::size_t qd = r.u16();
  const std::size_t an = r.u16();
  const std::size_t ns = r.u16();
  const std::size_t ar = r.u16();
  // Every entry takes a minimum number of bytes; refuse counts the message
  // cannot hold before reserving room for them.
  if (qd * min_question_size + (an + ns + ar) * min_record_size > r.remaining()) {
    // One question and three records need at least 5 + 3 * 11 = 38 bytes after the header. Without
    // this check a 12-byte message could claim 65535 entries per section and make the reserves
    // below allocate for them.
    return bad("section counts exceed what the message length can hold");
  }

  m.questions.reserve(qd);
  for (std::size_t i = 0; i < qd; ++i) {
    Question& q = m.questions.emplace_back();
    if (auto e = r.name(q.name, wire.size()); !e) return e.error();
    if (!r.has(4, wire.size())) return bad("question runs past the end of the message");
    q.type = static_cast<RecordType>(r.u16());
    q.rclass = static_cast<RecordClass>(r.u16());
  }

  const std::size_t counts[3] = {an, ns, ar};
  // The order matters: index 2 is taken to be the additional section below.
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    // The additional section usually holds just the OPT record, which does
    // not become a Record: leave room for one record less there.
    sections[s]->reserve(s == 2 && counts[s] > 0 ? counts[s] - 1 : counts[s]);
    for (std::size_t i = 0; i < counts[s]; ++i) {
      Name owner;
      if (auto e = r.name(owner, wire.size()); !e) return e.error();
      if (!r.has(10, wire.size())) return bad("record runs past the end of the message");
      const auto type = static_cast<RecordType>(r.u16());
      const std::uint16_t rclass = r.u16();
      const std::uint32_t ttl = r.u32();
      const std::size_t len = r.u16();
      // read_rdata and read_edns rely on this check, as they test only against the end of the
      // record data.
      if (!r.has(len, wire.size())) return bad("record data runs past the end of the message");
      // OPT is handled before a Record is created, so the sections never contain one.
      if (type == RecordType::opt) {
        if (s != 2) return bad("OPT record outside the additional section");
        if (m.edns) return bad("more than one OPT record");
        if (!owner.is_root()) return bad("OPT record with a name other than the root");
        if (auto e = read_edns(r, len, rclass, ttl, m); !e) return e.error();
        continue;
      }
      // Filled in place: a Record is large, and moving one costs more than
      // reading it.
      Record& rec = sections[s]->emplace_back();
      rec.name = owner;
      rec.type = type;
      rec.rclass = static_cast<RecordClass>(rclass);
      rec.ttl = ttl;
      if (auto e = read_rdata(r, rdata_kind(rec.type, rec.rclass), rec.type, len, rec.data); !e) {
        return e.error();
      }
    }
  }
  return m;
}

// Questions and the OPT record must fit, or the call fails. With Overflow::truncate, records that
// do not fit are left out whole, so the result stays readable.
Result<std::size_t> encode_into(const Message& m, std::span<std::uint8_t> out, Overflow overflow) {
  const auto rcode = static_cast<std::uint16_t>(m.header.rcode);
  if (rcode > 0xFFF) return bad_input("rcode above 4095");
  // The header has room for four bits only; without OPT an rcode of 16 would go out as 0.
  if (rcode > 0xF && !m.edns) return bad_input("rcode above 15 needs an EDNS record");
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF ||
      m.authorities.size() > 0xFFFF || m.additionals.size() + (m.edns ? 1 : 0) > 0xFFFF) {
    return bad_input("section with more than 65535 entries");
  }
  // A larger buffer does not allow a longer message.
  out = out.first(std::min(out.size(), max_message_size));
  if (out.size() < header_size) return bad_input("buffer smaller than the header");
  const std::size_t opt_size = m.edns ? edns_size(*m.edns) : 0;
  if (m.edns) {
    for (const auto& o : m.edns->options) {
      if (o.data.size() > 0xFFFF) return bad_input("EDNS option longer than 65535 bytes");
    }
    if (opt_size - min_record_size > 0xFFFF) return bad_input("OPT record data too long");
  }

  Writer w(out);
  // Skips the header, which is written last.
  w.rewind(header_size);
  for (const auto& q : m.questions) {
    if (!w.name(q.name, true) || !w.u16(static_cast<std::uint16_t>(q.type)) ||
        !w.u16(static_cast<std::uint16_t>(q.rclass))) {
      return bad_input("buffer too small for the questions");
    }
  }
  if (opt_size > out.size() - w.pos()) return bad_input("buffer too small for the OPT record");
  // Records may use only what the OPT record leaves: with a 96-byte buffer and a 23-byte OPT
  // record they must end by byte 73.
  w.set_limit(out.size() - opt_size);

  bool tc = m.header.tc;
  std::size_t written[3] = {0, 0, 0};
  const std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  std::string error;
  bool stop = false;
  for (int s = 0; s < 3 && !stop; ++s) {
    for (const Record& rec : *sections[s]) {
      // Saved so that a record that runs out of room can be undone completely. A suffix left in
      // the table would let a later name point at bytes that are no longer there.
      const std::size_t pos = w.pos();
      const std::size_t table = w.table_size();
      const WriteStatus st = write_record(w, rec, error);
      if (st == WriteStatus::invalid) return bad_input(error);
      if (st == WriteStatus::no_room) {
        if (overflow == Overflow::fail) return bad_input("message does not fit the buffer");
        // Take back the partial record and any compression targets inside it.
        w.rewind(pos);
        w.truncate_table(table);
        // Missing answers or authorities make the response incomplete, so TC is set and later
        // sections are skipped. Additional records are optional and are dropped without setting
        // it.
        if (s < 2) {
          tc = true;
          stop = true;
        }
        break;
      }
      ++written[s];
    }
  }
  // Gives the reserved space back for the OPT record.
  w.set_limit(out.size());
  if (m.edns && !write_edns(w, *m.edns, static_cast<std::uint16_t>(rcode >> 4))) {
    return bad_input("buffer too small for the OPT record");
  }

  // Taken before the rewind, since writing the header leaves the position at 12.
  const std::size_t end = w.pos();
  const std::uint16_t flags =
      static_cast<std::uint16_t>((m.header.qr ? 0x8000 : 0) |
                                 ((static_cast<unsigned>(m.header.opcode) & 0xF) << 11) |
                                 (m.header.aa ? 0x0400 : 0) | (tc ? 0x0200 : 0) |
                                 (m.header.rd ? 0x0100 : 0) | (m.header.ra ? 0x0080 : 0) |
                                 (m.header.ad ? 0x0020 : 0) | (m.header.cd ? 0x0010 : 0) |
                                 (rcode & 0xF));
  // These writes cannot fail: the buffer was found to hold a header and the limit is back at its
  // full size.
  w.rewind(0);
  w.u16(m.header.id);
  w.u16(flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  // Counts the records actually written, which after truncation are fewer than the message holds.
  w.u16(static_cast<std::uint16_t>(written[0]));
  w.u16(static_cast<std::uint16_t>(written[1]));
  w.u16(static_cast<std::uint16_t>(written[2] + (m.edns ? 1 : 0)));
  return end;
}

Result<std::vector<std::uint8_t>> encode(const Message& m) {
  std::size_t bound = header_size + (m.edns ? edns_size(*m.edns) : 0);
  // The 4 bytes are the question's type and class.
  for (const auto& q : m.questions) bound += name_bound(q.name) + 4;
  for (const auto* s : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *s) bound += record_bound(r);
  }
  // Compression can only shrink the message, so the bound is always enough
  // room; past 65535 bytes the write itself reports the message as too large.
  std::vector<std::uint8_t> out(std::min(bound, max_message_size));
  auto n = encode_into(m, out, Overflow::fail);
  if (!n) return n.error();
  // Cuts the buffer from the bound down to the bytes really used.
  out.resize(*n);
  return out;
}

}  // namespace zorvik::dns
