/*
 * Runs one described native call and carries its description and its outcome across a process
 * boundary as flat bytes. The runner turns each argument into one 64-bit slot, backs the pointer
 * slots with memory of its own, makes the call and trims the output areas. The encoders write
 * numbers as eight little-endian bytes and put a length before variable data; the decoders read
 * the same order back through a cursor and give nullopt at the first mismatch. A reply is decoded
 * against the request it answers, because area sizes travel only in the request.
 */
#include "device/native_request.hpp"

#include <cstring>

namespace tsb::device {
namespace {

// Areas and inputs larger than this are refused on arrival: no call shape makes one, and a damaged length
// must not make the reader allocate without bound.
constexpr std::uint64_t kMaxAreaBytes = 1ull << 30;

// Shifting fixes the byte order whatever the host's: 0x0102 goes out as 02 01 and six zero bytes.
void putU64(std::string& out, std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(b, 8);
}

void putBytes(std::string& out, std::span<const std::uint8_t> bytes) {
  putU64(out, bytes.size());
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A cursor over the encoded bytes: each successful read drops what it took from the front. A
// failed read may already have consumed a length, so the caller has to give up rather than try
// another read. It holds only a view, so the input must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool u64(std::uint64_t& v) {
    if (in_.size() < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    return true;
  }
  bool u8(std::uint8_t& v) {
    if (in_.empty()) return false;
    v = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool bytes(Bytes& out) {
    std::uint64_t n = 0;
    // The length is held against what is left after its own eight bytes, before anything is
    // allocated.
    if (!u64(n) || n > in_.size()) return false;
    out.assign(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    in_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  bool text(std::string& out) {
    std::uint64_t n = 0;
    if (!u64(n) || n > in_.size()) return false;
    out.assign(in_.substr(0, static_cast<std::size_t>(n)));
    in_.remove_prefix(static_cast<std::size_t>(n));
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

// How much of an area the export wrote: up to its last byte that is not zero. Most of an output area is the
// zeros it was made with; they are scanned eight bytes at a time while a whole word of them ends the rest.
std::size_t usedLength(const Bytes& area) {
  // With 20 bytes and the last non-zero one at index 9, the word at 12..19 is zero and `used`
  // drops to 12; the word at 4..11 is not, so the byte loop finishes from 12 down to 10. An area
  // of zeros gives 0.
  std::size_t used = area.size();
  for (std::uint64_t word = 0; used >= sizeof word; used -= sizeof word) {
    // Copied rather than read through a pointer, as the word may start at an unaligned address.
    std::memcpy(&word, area.data() + used - sizeof word, sizeof word);
    if (word != 0) break;
  }
  while (used > 0 && area[used - 1] == 0) --used;
  return used;
}

}  // namespace

NativeReply runNativeRequest(platform::NativeProc proc, const NativeRequest& request) {
  // Sized once, before any address is taken: the export gets pointers into these.
  std::vector<Bytes> inputs;
  std::vector<Bytes> workspaces;
  std::size_t areaCount = 0;
  std::size_t variableCount = 0;
  for (const NativeArg& a : request.args) {
    areaCount += a.kind == NativeArg::Kind::Area ? 1 : 0;
    variableCount += a.kind == NativeArg::Kind::Variable ? 1 : 0;
  }
  NativeReply reply;
  reply.areas.reserve(areaCount);
  // The slots point at the elements themselves, so growing this vector later would leave earlier
  // slots dangling.
  reply.variables.reserve(variableCount);
  inputs.reserve(request.args.size());
  workspaces.reserve(request.args.size());

  std::vector<std::uint64_t> slots;
  slots.reserve(request.args.size());
  for (const NativeArg& a : request.args) {
    switch (a.kind) {
      case NativeArg::Kind::Value: slots.push_back(a.value); break;
      case NativeArg::Kind::Input:
        inputs.push_back(a.bytes);
        // An empty input still needs an address the export may read a closing zero at.
        if (inputs.back().empty()) inputs.back().push_back(0);
        slots.push_back(platform::addressOf(inputs.back().data()));
        break;
      case NativeArg::Kind::Area:
        reply.areas.emplace_back(static_cast<std::size_t>(a.size), std::uint8_t{0});
        slots.push_back(platform::addressOf(reply.areas.back().data()));
        break;
      case NativeArg::Kind::Variable:
        reply.variables.push_back(a.value);
        slots.push_back(platform::addressOf(&reply.variables.back()));
        break;
      case NativeArg::Kind::Workspace:
        workspaces.emplace_back(static_cast<std::size_t>(a.size), std::uint8_t{0});
        slots.push_back(platform::addressOf(workspaces.back().data()));
        break;
    }
  }
  // Slots stand in argument order. The inputs and workspaces are locals, so their pointers hold
  // only until this function returns.
  reply.returnValue = platform::callNative(proc, slots);
  for (Bytes& area : reply.areas) area.resize(usedLength(area));
  return reply;
}

// Each argument is its kind byte and then only the field that kind uses: a Value of 5 takes nine
// bytes, 00 05 and seven zeros.
void encodeRequest(const NativeRequest& request, std::string& out) {
  putU64(out, request.exportName.size());
  out += request.exportName;
  putU64(out, request.args.size());
  for (const NativeArg& a : request.args) {
    out.push_back(static_cast<char>(a.kind));
    switch (a.kind) {
      case NativeArg::Kind::Value:
      case NativeArg::Kind::Variable: putU64(out, a.value); break;
      case NativeArg::Kind::Input: putBytes(out, a.bytes); break;
      case NativeArg::Kind::Area:
      case NativeArg::Kind::Workspace: putU64(out, a.size); break;
    }
  }
}

std::optional<NativeRequest> decodeRequest(std::string_view in) {
  Reader r(in);
  NativeRequest request;
  std::uint64_t count = 0;
  // The count is bounded before it sizes the vector.
  if (!r.text(request.exportName) || !r.u64(count) || count > platform::kMaxSlots) return std::nullopt;
  request.args.resize(static_cast<std::size_t>(count));
  for (NativeArg& a : request.args) {
    std::uint8_t kind = 0;
    // Relies on Workspace being the last enumerator; a kind added after it would be refused here.
    if (!r.u8(kind) || kind > static_cast<std::uint8_t>(NativeArg::Kind::Workspace)) return std::nullopt;
    a.kind = static_cast<NativeArg::Kind>(kind);
    switch (a.kind) {
      case NativeArg::Kind::Value:
      case NativeArg::Kind::Variable:
        if (!r.u64(a.value)) return std::nullopt;
        break;
      case NativeArg::Kind::Input:
        if (!r.bytes(a.bytes)) return std::nullopt;
        break;
      case NativeArg::Kind::Area:
      case NativeArg::Kind::Workspace:
        if (!r.u64(a.size) || a.size > kMaxAreaBytes) return std::nullopt;
        break;
    }
  }
  // Leftover bytes mean the two sides disagree on the form, so the whole request is refused.
  if (!r.done()) return std::nullopt;
  return request;
}

void encodeReply(const NativeReply& reply, std::string& out) {
  putU64(out, reply.returnValue);
  putU64(out, reply.areas.size());
  for (const Bytes& area : reply.areas) {
    // Trimmed here too, so a reply that still has its trailing zeros is encoded in the form
    // decodeReply accepts.
    putBytes(out, std::span<const std::uint8_t>(area.data(), usedLength(area)));
  }
  putU64(out, reply.variables.size());
  for (std::uint64_t v : reply.variables) putU64(out, v);
}

std::optional<NativeReply> decodeReply(std::string_view in, const NativeRequest& request) {
  Reader r(in);
  NativeReply reply;
  std::uint64_t count = 0;
  if (!r.u64(reply.returnValue) || !r.u64(count)) return std::nullopt;
  std::vector<std::uint64_t> areaSizes;
  for (const NativeArg& a : request.args) {
    if (a.kind == NativeArg::Kind::Area) areaSizes.push_back(a.size);
  }
  if (count != areaSizes.size()) return std::nullopt;
  reply.areas.resize(areaSizes.size());
  for (std::size_t i = 0; i < areaSizes.size(); ++i) {
    // Only the trimmed form passes: for an area of 4 bytes, an empty one or 41 is taken, while
    // five bytes or 41 00 are refused.
    if (!r.bytes(reply.areas[i]) || reply.areas[i].size() > areaSizes[i] ||
        (!reply.areas[i].empty() && reply.areas[i].back() == 0)) {
      return std::nullopt;
    }
  }
  if (!r.u64(count) || count > platform::kMaxSlots) return std::nullopt;
  reply.variables.resize(static_cast<std::size_t>(count));
  for (std::uint64_t& v : reply.variables) {
    if (!r.u64(v)) return std::nullopt;
  }
  if (!r.done()) return std::nullopt;
  return reply;
}

}  // namespace tsb::device
