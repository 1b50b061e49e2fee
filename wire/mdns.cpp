#include "wire/mdns.h"

#include <algorithm>

namespace benchfw::wire::mdns {

namespace {

// A label's length byte: top bits 00 a label, 11 a pointer; 01 and 10 were
// never given a meaning that answers to discovery.
constexpr std::uint8_t kPointerBits = 0xC0;
// A question's fixed part after its name: type and class.
constexpr std::size_t kQuestionFixedSize = 4;
// A record's fixed part after its name: type, class, TTL, RDLENGTH.
constexpr std::size_t kRecordFixedSize = 10;
// SRV data before its target: priority, weight, port.
constexpr std::size_t kSrvFixedSize = 6;
constexpr std::size_t kIpv4Size = 4;
constexpr std::size_t kIpv6Size = 16;
// Every pointer must land before the last one, so a chain ends on its own;
// a name's 255 bytes hold at most 127 labels, each of which may be reached
// by one pointer, so more jumps than that are no name's.
constexpr int kMaxPointerJumps = 128;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ---- writing ----

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>* out) : out_(out) {}

  void u8(std::uint8_t v) { out_->push_back(v); }
  void u16(std::uint16_t v) {
    out_->push_back(static_cast<std::uint8_t>(v >> 8));
    out_->push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_->insert(out_->end(), p, p + n);
  }
  std::size_t size() const { return out_->size(); }
  void patchU16(std::size_t at, std::uint16_t v) {
    (*out_)[at] = static_cast<std::uint8_t>(v >> 8);
    (*out_)[at + 1] = static_cast<std::uint8_t>(v);
  }

  bool name(const Name& n) {
    std::size_t length = 1;  // the closing zero byte
    for (const std::string& label : n) {
      if (label.empty() || label.size() > kMaxLabelLength) return false;
      length += 1 + label.size();
    }
    if (length > kMaxNameLength) return false;
    for (const std::string& label : n) {
      u8(static_cast<std::uint8_t>(label.size()));
      bytes(label.data(), label.size());
    }
    u8(0);
    return true;
  }

 private:
  std::vector<std::uint8_t>* out_;
};

bool writeRecordData(Writer& w, const Record& r) {
  switch (r.type) {
    case kTypeA:
    case kTypeAaaa:
      if (r.address.size() != (r.type == kTypeA ? kIpv4Size : kIpv6Size)) return false;
      w.bytes(r.address.data(), r.address.size());
      return true;
    case kTypePtr: return w.name(r.target);
    case kTypeSrv:
      w.u16(r.priority);
      w.u16(r.weight);
      w.u16(r.port);
      return w.name(r.target);
    case kTypeTxt:
      if (r.texts.empty()) {
        w.u8(0);
        return true;
      }
      for (const std::string& text : r.texts) {
        if (text.size() > kMaxTextLength) return false;
        w.u8(static_cast<std::uint8_t>(text.size()));
        w.bytes(text.data(), text.size());
      }
      return true;
    default: w.bytes(r.rawData.data(), r.rawData.size()); return true;
  }
}

bool writeRecord(Writer& w, const Record& r) {
  if (!w.name(r.name)) return false;
  w.u16(r.type);
  w.u16(r.klass);
  w.u32(r.ttl);
  const std::size_t lengthAt = w.size();
  w.u16(0);
  if (!writeRecordData(w, r)) return false;
  const std::size_t dataLength = w.size() - lengthAt - 2;
  if (dataLength > 0xFFFF) return false;
  w.patchU16(lengthAt, static_cast<std::uint16_t>(dataLength));
  return true;
}

bool writeMessage(Writer& w, const Message& m) {
  for (std::size_t count :
       {m.questions.size(), m.answers.size(), m.authorities.size(), m.additionals.size()}) {
    if (count > 0xFFFF) return false;
  }
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const Question& q : m.questions) {
    if (!w.name(q.name)) return false;
    w.u16(q.type);
    w.u16(q.klass);
    if (w.size() > kMaxMessageSize) return false;
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const Record& r : *section) {
      if (!writeRecord(w, r)) return false;
      // Checked as it grows, so a huge record is refused before it is all copied.
      if (w.size() > kMaxMessageSize) return false;
    }
  }
  return true;
}

// ---- reading ----

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t offset() const { return at_; }
  std::size_t left() const { return bytes_.size() - at_; }

  bool u16(std::uint16_t* v) {
    if (left() < 2) return false;
    *v = static_cast<std::uint16_t>((bytes_[at_] << 8) | bytes_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool u32(std::uint32_t* v) {
    std::uint16_t high = 0, low = 0;
    if (!u16(&high) || !u16(&low)) return false;
    *v = (std::uint32_t{high} << 16) | low;
    return true;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    auto piece = bytes_.subspan(at_, n);
    at_ += n;
    return piece;
  }

  // Reads the name at the cursor, following pointers into the rest of the
  // message, and leaves the cursor just past the name's own bytes.
  bool name(Name* out) {
    out->clear();
    std::size_t length = 1;
    std::size_t pos = at_;
    // Pointers must land strictly before the segment being read, so the
    // places a name is read from only move backwards: no loop, and no
    // pointer to a name that is not yet written.
    std::size_t segmentStart = at_;
    std::size_t end = 0;  // where the cursor goes: after the first pointer or the zero byte
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (pos >= bytes_.size()) return false;
      const std::uint8_t lead = bytes_[pos];
      if ((lead & kPointerBits) == kPointerBits) {
        if (pos + 1 >= bytes_.size()) return false;
        const std::size_t target = (std::size_t{lead & 0x3Fu} << 8) | bytes_[pos + 1];
        if (target >= segmentStart || ++jumps > kMaxPointerJumps) return false;
        if (!jumped) end = pos + 2;
        jumped = true;
        pos = segmentStart = target;
        continue;
      }
      if ((lead & kPointerBits) != 0) return false;
      if (lead == 0) {
        if (!jumped) end = pos + 1;
        break;
      }
      length += 1 + lead;
      if (length > kMaxNameLength) return false;
      if (bytes_.size() - pos - 1 < lead) return false;
      out->emplace_back(reinterpret_cast<const char*>(bytes_.data() + pos + 1), lead);
      pos += 1 + lead;
    }
    at_ = end;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool readTexts(std::span<const std::uint8_t> data, std::vector<std::string>* texts) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t n = data[at];
    if (data.size() - at - 1 < n) return false;
    texts->emplace_back(reinterpret_cast<const char*>(data.data() + at + 1), n);
    at += 1 + n;
  }
  return true;
}

// The data of one record, whose RDLENGTH the reader already took; names in
// it may point anywhere earlier in the message, but their own bytes must
// end exactly where the data does.
bool readRecordData(Reader& in, std::size_t dataLength, Record* r) {
  const std::size_t dataEnd = in.offset() + dataLength;
  switch (r->type) {
    case kTypeA:
    case kTypeAaaa: {
      if (dataLength != (r->type == kTypeA ? kIpv4Size : kIpv6Size)) return false;
      auto bytes = in.take(dataLength);
      r->address.assign(bytes.begin(), bytes.end());
      return true;
    }
    case kTypeSrv:
      if (dataLength < kSrvFixedSize) return false;
      if (!in.u16(&r->priority) || !in.u16(&r->weight) || !in.u16(&r->port)) return false;
      [[fallthrough]];
    case kTypePtr: return in.name(&r->target) && in.offset() == dataEnd;
    case kTypeTxt: return readTexts(in.take(dataLength), &r->texts);
    default: {
      auto bytes = in.take(dataLength);
      r->rawData.assign(bytes.begin(), bytes.end());
      return true;
    }
  }
}

bool readRecord(Reader& in, Record* r) {
  std::uint16_t dataLength = 0;
  if (!in.name(&r->name) || !in.u16(&r->type) || !in.u16(&r->klass) || !in.u32(&r->ttl) ||
      !in.u16(&dataLength) || in.left() < dataLength) {
    return false;
  }
  return readRecordData(in, dataLength, r);
}

bool readRecords(Reader& in, std::size_t count, std::vector<Record>* records) {
  records->resize(count);
  for (Record& r : *records) {
    if (!readRecord(in, &r)) return false;
  }
  return true;
}

}  // namespace

std::string toText(const Name& name) {
  std::string text;
  for (const std::string& label : name) {
    if (!text.empty()) text += '.';
    text += label;
  }
  return text;
}

Name fromText(std::string_view dotted) {
  Name name;
  while (!dotted.empty()) {
    const std::size_t dot = dotted.find('.');
    const std::string_view label = dotted.substr(0, dot);
    if (!label.empty()) name.emplace_back(label);
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return name;
}

bool sameName(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!std::equal(a[i].begin(), a[i].end(), b[i].begin(), b[i].end(),
                    [](char x, char y) { return lowerAscii(x) == lowerAscii(y); })) {
      return false;
    }
  }
  return true;
}

bool encode(const Message& message, std::vector<std::uint8_t>* out) {
  out->clear();
  Writer w(out);
  if (writeMessage(w, message)) return true;
  out->clear();
  return false;
}

bool decode(std::span<const std::uint8_t> bytes, Message* out) {
  *out = Message{};
  Reader in(bytes);
  std::uint16_t counts[4] = {};
  if (!in.u16(&out->id) || !in.u16(&out->flags)) return false;
  for (std::uint16_t& count : counts) {
    if (!in.u16(&count)) return false;
  }
  const std::size_t questions = counts[0];
  const std::size_t records = std::size_t{counts[1]} + counts[2] + counts[3];
  // Refused before anything is allocated: more entries than the bound, or
  // more than the bytes could hold at their smallest (a root name).
  if (questions + records > kMaxRecords ||
      questions * (1 + kQuestionFixedSize) + records * (1 + kRecordFixedSize) > in.left()) {
    *out = Message{};
    return false;
  }
  out->questions.resize(questions);
  bool ok = true;
  for (Question& q : out->questions) {
    ok = ok && in.name(&q.name) && in.u16(&q.type) && in.u16(&q.klass);
  }
  ok = ok && readRecords(in, counts[1], &out->answers) &&
       readRecords(in, counts[2], &out->authorities) &&
       readRecords(in, counts[3], &out->additionals);
  if (!ok) *out = Message{};
  return ok;
}

}  // namespace benchfw::wire::mdns
