/*
 * Reads and writes tar archives as streams of 512-byte blocks, a header and then the content
 * padded to a full block. The writer fills ustar fields and puts values that do not fit into a PAX
 * header ahead of the entry. The reader goes the other way: ustar fields first, then global PAX
 * records, the entry's own, and GNU long names, where the later source wins. Both keep the
 * unfinished part of the current entry in remaining_ and padding_, which must be settled before
 * the next header. An error passed to fail is kept and ends further work.
 */
#include "lib/archive/tar.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "lib/base/format.h"
#include "lib/base/strconv.h"

namespace ferni::lib::archive {

namespace {

constexpr size_t kBlockSize = 512;
// How much the reader asks its input for at a time.
constexpr size_t kReadChunk = 64 << 10;

using Block = std::array<char, kBlockSize>;

// Where a field lies in the header block, in bytes. The offsets and lengths below are fixed by the
// tar format.
struct Field {
  size_t off;
  size_t len;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChksum{148, 8};
constexpr size_t kTypeOffset = 156;
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kUname{265, 32};
constexpr Field kGname{297, 32};
constexpr Field kPrefix{345, 155};

// The length is given because the literal contains a NUL, at which a string_view made from the
// bare literal would end.
constexpr std::string_view kMagicUSTAR("ustar\0", 6);
constexpr std::string_view kVersionUSTAR("00", 2);
constexpr std::string_view kMagicGNU("ustar ", 6);

constexpr char kTypePaxEntry = 'x';
constexpr char kTypePaxGlobal = 'g';
constexpr char kTypeGNULongName = 'L';
constexpr char kTypeGNULongLink = 'K';
constexpr char kTypeGNUSparse = 'S';

// The outer remainder turns a full block into none: size 700 needs 324 bytes, size 512 needs 0.
int64_t paddingOf(int64_t size) { return (static_cast<int64_t>(kBlockSize) - size % kBlockSize) % kBlockSize; }

bool isZeroBlock(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

// NUL is refused too. The cast is needed for bytes from 0x80 up where char is unsigned; where it
// is signed they already fail c > 0. An empty string passes.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0 && static_cast<unsigned char>(c) < 0x80; });
}

// ---- writing header fields ----

int64_t maxOctal(Field f) { return (int64_t{1} << (3 * (f.len - 1))) - 1; }
// One byte of the field is kept for the NUL: 8 bytes hold up to 2097151, 12 bytes up to
// 8589934591.
bool fitsOctal(int64_t v, Field f) { return v >= 0 && v <= maxOctal(f); }
// A text may fill its field completely and then has no NUL after it; stringField reads it back the
// same way.
bool fitsString(std::string_view s, Field f) { return s.size() <= f.len && isASCII(s); }

// Expects a zeroed block, since the rest of the field is not cleared.
void putString(Block& b, Field f, std::string_view s) {
  std::memcpy(b.data() + f.off, s.data(), std::min(s.size(), f.len));
}

// len-1 octal digits and a NUL.
void putOctal(Block& b, Field f, int64_t v) {
  // Fills the digits from the right, so 0644 in an 8-byte field becomes "0000644". Higher digits
  // that find no room are dropped, which is why values of unknown size are tested with fitsOctal
  // first.
  for (size_t i = f.len - 1; i-- > 0; v >>= 3) b[f.off + i] = static_cast<char>('0' + (v & 7));
  b[f.off + f.len - 1] = '\0';
}

// What readers that know no PAX see in place of a name that needs one.
std::string asciiStandIn(std::string_view s, size_t max) {
  // Other bytes are dropped, not replaced, so a name without a single ASCII character gives an
  // empty text.
  std::string out;
  for (char c : s) {
    if (out.size() == max) break;
    if (c > 0 && static_cast<unsigned char>(c) < 0x80) out.push_back(c);
  }
  return out;
}

// Splits a name that is too long for the name field at a slash, into a
// prefix and a name that both fit.
bool splitUSTARName(std::string_view name, std::string_view& prefix, std::string_view& rest) {
  if (name.size() <= kName.len || !isASCII(name)) return false;
  // The slash itself is not stored, so it may stand right behind a prefix of 155 bytes, at index
  // 155.
  size_t limit = std::min(name.size(), kPrefix.len + 1);
  // The closing slash of a directory name is no place to split, as nothing would be left for the
  // name field.
  if (limit == name.size() && name.back() == '/') limit--;
  // The last slash in reach gives the longest prefix and so the shortest rest. If that rest is too
  // long, an earlier slash would not help.
  size_t slash = name.substr(0, limit).rfind('/');
  // A split at a leading slash would leave an empty prefix, and the reader joins with "/" only
  // when the prefix is not empty, so the slash would be lost.
  if (slash == std::string_view::npos || slash == 0) return false;
  rest = name.substr(slash + 1);
  prefix = name.substr(0, slash);
  return !rest.empty() && rest.size() <= kName.len && prefix.size() <= kPrefix.len;
}

// One "<length> <key>=<value>\n" record; the length counts itself.
void appendPaxRecord(std::string& out, std::string_view key, std::string_view value) {
  // The 3 stands for the space, the "=" and the line feed.
  size_t size = key.size() + value.size() + 3;
  size += std::to_string(size).size();
  std::string length = std::to_string(size);
  // Adding the digits can itself lengthen the number. For path=ab the rest is 9 bytes, 9 + 1 gives
  // 10, but "10" has two digits, so the record is 11 bytes long and 11 is written.
  if (length.size() + key.size() + value.size() + 3 != size) length = std::to_string(size + 1);
  out.append(length).append(" ").append(key).append("=").append(value).append("\n");
}

void finishChecksum(Block& b) {
  // The sum is defined with its own field read as spaces. It covers the whole block, so this must
  // come after the last change to the header.
  std::memset(b.data() + kChksum.off, ' ', kChksum.len);
  // At most 512 * 255 = 130560, which is below 8^6 and so fits six octal digits.
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  // six digits, a NUL and a space, as tar has always written it
  putOctal(b, Field{kChksum.off, 7}, sum);
  b[kChksum.off + 7] = ' ';
}

Error checkName(std::string_view what, std::string_view s) {
  if (s.size() > kMaxNameSize) return Errorf("%s longer than %d bytes", what, kMaxNameSize);
  // A reader would end a header field at the NUL and see a different, shorter name.
  if (s.find('\0') != std::string_view::npos) return Errorf("%s %q holds a NUL byte", what, s);
  return {};
}

// ---- reading header fields ----

std::string_view fieldOf(const Block& b, Field f) { return std::string_view(b.data() + f.off, f.len); }

// The text of a field up to its first NUL.
std::string stringField(const Block& b, Field f) {
  std::string_view s = fieldOf(b, f);
  // Without a NUL, find returns npos and the minimum makes it the whole field.
  return std::string(s.substr(0, std::min(s.find('\0'), s.size())));
}

Error badHeader(std::string_view what) { return Errorf("invalid tar header: %s", what); }

// An octal number, or a base-256 one (GNU) when the top bit is set.
Result<int64_t> numericField(const Block& b, Field f, std::string_view what) {
  std::string_view s = fieldOf(b, f);
  if (static_cast<unsigned char>(s[0]) & 0x80) {
    // The second highest bit is the sign. A negative number is read with its bytes inverted and
    // inverted back at the end: a field full of 0xff gives x = 0 and then ~0 = -1.
    const unsigned char inv = (static_cast<unsigned char>(s[0]) & 0x40) ? 0xff : 0;
    uint64_t x = 0;
    for (size_t i = 0; i < s.size(); i++) {
      unsigned char c = static_cast<unsigned char>(s[i]) ^ inv;
      // Removes the bit that marks the field as base-256; it is not part of the number.
      if (i == 0) c &= 0x7f;
      // Tested before the shift, which would push these top eight bits out unnoticed.
      if (x >> 56) return badHeader(Sprintf("%s out of range", what));
      x = x << 8 | c;
    }
    // The value must fit 63 bits, or the conversion to int64_t would change its sign.
    if (x >> 63) return badHeader(Sprintf("%s out of range", what));
    return inv == 0xff ? ~static_cast<int64_t>(x) : static_cast<int64_t>(x);
  }
  // Writers pad with spaces or NULs on either side. A field of nothing else counts as 0.
  size_t begin = s.find_first_not_of(std::string_view(" \0", 2));
  if (begin == std::string_view::npos) return int64_t{0};
  size_t end = s.find_last_not_of(std::string_view(" \0", 2));
  Result<int64_t> v = ParseInt(s.substr(begin, end - begin + 1), 8, 64);
  if (!v) return badHeader(Sprintf("bad %s field", what));
  return *v;
}

bool checksumMatches(const Block& b) {
  Result<int64_t> stored = numericField(b, kChksum, "checksum");
  if (!stored) return false;
  // Some old tar programs added the bytes up as signed chars, so either sum is accepted. The two
  // differ only when the block has bytes from 0x80 up.
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlockSize; i++) {
    const bool in_field = i >= kChksum.off && i < kChksum.off + kChksum.len;
    const char c = in_field ? ' ' : b[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

// Types that never carry content, whatever their size field says.
bool isHeaderOnly(char type) { return type >= kTypeLink && type <= kTypeFifo; }

using PaxRecords = std::map<std::string, std::string, std::less<>>;

// Records follow one another without separators, so the length alone finds the next one. In "9
// path=a\n" the space is at 1, the record is the 7 bytes after it, and 9 bytes are removed. A
// repeated key overwrites the earlier value, also across calls that share out.
Error parsePax(std::string_view s, PaxRecords& out) {
  while (!s.empty()) {
    size_t space = s.find(' ');
    if (space == std::string_view::npos || space == 0 || space > 20) return badHeader("bad PAX record");
    Result<int64_t> length = ParseInt(s.substr(0, space), 10, 64);
    // The length must reach past the digits and the space, so record has at least one byte and
    // back() is valid, and it must not run beyond the input.
    if (!length || *length <= static_cast<int64_t>(space) + 1 || *length > static_cast<int64_t>(s.size()))
      return badHeader("bad PAX record length");
    std::string_view record = s.substr(space + 1, *length - space - 1);
    s.remove_prefix(*length);
    if (record.back() != '\n') return badHeader("PAX record without line end");
    record.remove_suffix(1);
    // The first "=" ends the key; later ones belong to the value. An empty value is stored as
    // well, for applyPax to judge.
    size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) return badHeader("PAX record without key");
    out[std::string(record.substr(0, eq))] = std::string(record.substr(eq + 1));
  }
  return {};
}

// A PAX time: decimal seconds with an optional fraction, whole seconds kept
// (rounded down).
Result<int64_t> paxSeconds(std::string_view v) {
  std::string_view whole = v.substr(0, std::min(v.find('.'), v.size()));
  std::string_view fraction = whole.size() < v.size() ? v.substr(whole.size() + 1) : std::string_view();
  if (!std::all_of(fraction.begin(), fraction.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return badHeader("bad PAX mtime");
  Result<int64_t> sec = ParseInt(whole, 10, 64);
  if (!sec) return badHeader("bad PAX mtime");
  const bool has_fraction = fraction.find_first_not_of('0') != std::string_view::npos;
  // ParseInt cuts towards zero, while rounding down must go below: -1.5 gives -1 and then -2. A
  // fraction of zeros, as in -1.0, changes nothing.
  if (has_fraction && !whole.empty() && whole[0] == '-') return *sec - 1;
  return *sec;
}

// Overwrites the fields of h that the records name and ignores keys it does not know. Calling it
// for the global records first and the entry's own second gives the latter precedence.
Error applyPax(const PaxRecords& records, TarHeader& h) {
  for (const auto& [key, value] : records) {
    // An empty value takes back what an earlier header said: the ustar field stands.
    if (value.empty()) continue;
    if (key.starts_with("GNU.sparse.")) return Error("sparse files are not supported");
    // For sizes and IDs, which may not be negative. mtime goes through paxSeconds instead, because
    // times before 1970 and fractions are valid there.
    auto number = [&value = value, &key = key](int64_t& field) -> Error {
      Result<int64_t> v = ParseInt(value, 10, 64);
      if (!v || *v < 0) return badHeader(Sprintf("bad PAX %s", key));
      field = *v;
      return {};
    };
    Error err;
    if (key == "path") h.name = value;
    else if (key == "linkpath") h.linkname = value;
    else if (key == "uname") h.uname = value;
    else if (key == "gname") h.gname = value;
    else if (key == "size") err = number(h.size);
    else if (key == "uid") err = number(h.uid);
    else if (key == "gid") err = number(h.gid);
    else if (key == "mtime") {
      Result<int64_t> t = paxSeconds(value);
      if (!t) return t.error();
      h.mod_time = *t;
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

// Accepts relative names without a ".." component, so that joining one to a directory does not by
// itself lead out of it. Both kinds of slash separate components on every platform.
bool SafeMemberName(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  // Covers "C:x" too, which Windows resolves against the current directory of that drive.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  if (drive) return false;
  size_t start = 0;
  // The comparison includes size() so that the empty part after a trailing slash is visited; the
  // step past end then stops the loop. "a/../b" is refused at its second part, while "a..b" is one
  // part and passes.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// ---- TarWriter ----

TarWriter::TarWriter(WriteFunc out) : out_(std::move(out)) {}

// Keeps the first error for later calls to return, but hands back the one it was given.
Error TarWriter::fail(Error err) {
  if (!err_) err_ = err;
  return err;
}

Error TarWriter::finishEntry() {
  // The header has already announced the size, so a short entry would make readers take the next
  // header for content.
  if (remaining_ > 0) return fail(Errorf("the previous entry lacks %d of its bytes", remaining_));
  if (padding_ > 0) {
    static constexpr Block kZero{};
    if (Error err = out_(std::string_view(kZero.data(), padding_))) return fail(err);
    padding_ = 0;
  }
  return {};
}

// Checks the header, closes the previous entry, builds the ustar block while collecting PAX
// records for what does not fit, and then sends the PAX entry, if there is one, ahead of the
// block. A failure at any point is final for the writer.
Error TarWriter::WriteHeader(const TarHeader& h) {
  if (err_) return err_;
  if (h.name.empty()) return fail(Error("entry without a name"));
  if (Error err = checkName("name", h.name)) return fail(err);
  if (Error err = checkName("link target", h.linkname)) return fail(err);
  if (h.size < 0 || h.uid < 0 || h.gid < 0) return fail(Errorf("negative number in the header of %q", h.name));
  if (Error err = finishEntry()) return err;

  // Links, devices and the like are recorded with size 0 whatever the caller set, so Write takes
  // no bytes for them.
  const int64_t size = isHeaderOnly(h.type) ? 0 : h.size;
  Block b{};
  std::string pax;
  std::string_view prefix, rest;
  if (fitsString(h.name, kName)) {
    putString(b, kName, h.name);
  } else if (splitUSTARName(h.name, prefix, rest)) {
    putString(b, kPrefix, prefix);
    putString(b, kName, rest);
  } else {
    // The full name travels in the PAX record; the field gets a shortened form for readers that
    // ignore PAX.
    appendPaxRecord(pax, "path", h.name);
    putString(b, kName, asciiStandIn(h.name, kName.len));
  }
  if (fitsString(h.linkname, kLinkname)) {
    putString(b, kLinkname, h.linkname);
  } else {
    appendPaxRecord(pax, "linkpath", h.linkname);
    putString(b, kLinkname, asciiStandIn(h.linkname, kLinkname.len));
  }
  // A size of 8589934592 is one more than eleven octal digits hold, so it goes into a record and
  // the field says 0. A negative mtime takes the same way.
  auto number = [&](Field f, std::string_view key, int64_t v) {
    if (fitsOctal(v, f)) return putOctal(b, f, v);
    appendPaxRecord(pax, key, std::to_string(v));
    putOctal(b, f, 0);
  };
  // Nothing is put in the field when the text does not fit; it stays NUL.
  auto text = [&](Field f, std::string_view key, const std::string& v) {
    if (fitsString(v, f)) return putString(b, f, v);
    appendPaxRecord(pax, key, v);
  };
  putOctal(b, kMode, h.mode & 07777);
  number(kUid, "uid", h.uid);
  number(kGid, "gid", h.gid);
  number(kSize, "size", size);
  number(kMtime, "mtime", h.mod_time);
  text(kUname, "uname", h.uname);
  text(kGname, "gname", h.gname);
  b[kTypeOffset] = h.type;
  putString(b, kMagic, kMagicUSTAR);
  putString(b, kVersion, kVersionUSTAR);
  finishChecksum(b);

  if (!pax.empty()) {
    Block x{};
    // The search starts before the last character, so that a directory's closing slash is not
    // found: "dir/sub/" gives "sub/".
    const size_t slash = h.name.find_last_of('/', h.name.size() >= 2 ? h.name.size() - 2 : 0);
    std::string base = slash == std::string::npos ? h.name : h.name.substr(slash + 1);
    putString(x, kName, asciiStandIn("PaxHeaders/" + base, kName.len));
    putOctal(x, kMode, 0644);
    putOctal(x, kUid, 0);
    putOctal(x, kGid, 0);
    // The size leaves out the padding, so it has to be taken before pax is padded below.
    putOctal(x, kSize, static_cast<int64_t>(pax.size()));
    putOctal(x, kMtime, 0);
    x[kTypeOffset] = kTypePaxEntry;
    putString(x, kMagic, kMagicUSTAR);
    putString(x, kVersion, kVersionUSTAR);
    finishChecksum(x);
    pax.append(paddingOf(static_cast<int64_t>(pax.size())), '\0');
    // The order matters: PAX records describe the header that follows them.
    if (Error err = out_(std::string_view(x.data(), x.size()))) return fail(err);
    if (Error err = out_(pax)) return fail(err);
  }
  if (Error err = out_(std::string_view(b.data(), b.size()))) return fail(err);
  remaining_ = size;
  padding_ = paddingOf(size);
  return {};
}

Error TarWriter::Write(std::string_view data) {
  if (err_) return err_;
  // A piece that is too long is refused as a whole, before a byte of it goes out.
  if (static_cast<int64_t>(data.size()) > remaining_)
    return fail(Errorf("%d bytes written to an entry that has room for %d", data.size(), remaining_));
  if (data.empty()) return {};
  if (Error err = out_(data)) return fail(err);
  remaining_ -= static_cast<int64_t>(data.size());
  return {};
}

Error TarWriter::Close() {
  // After an earlier error no end marker is written, so the broken archive does not look complete.
  if (err_) return err_;
  if (Error err = finishEntry()) return err;
  static constexpr std::array<char, 2 * kBlockSize> kEnd{};
  if (Error err = out_(std::string_view(kEnd.data(), kEnd.size()))) return fail(err);
  // Makes later calls fail, a second Close included.
  err_ = Error("archive already closed");
  return {};
}

// ---- TarReader ----

TarReader::TarReader(ReadFunc in) : in_(std::move(in)) {}

Error TarReader::fail(Error err) {
  if (!err_) err_ = err;
  return err;
}

// Delivers exactly n bytes or an error, however small the pieces in_ returns. It may leave unread
// bytes in buf_ for the next call.
Error TarReader::fill(char* dst, size_t n) {
  while (n > 0) {
    if (pos_ == buf_.size()) {
      buf_.resize(kReadChunk);
      pos_ = 0;
      Result<size_t> got = in_(std::span<char>(buf_.data(), buf_.size()));
      // buf_ is cut to what arrived, and emptied on an error, so that pos_ == buf_.size() keeps
      // meaning that nothing is left.
      buf_.resize(got ? std::min(*got, kReadChunk) : 0);
      if (!got) return got.error();
      if (*got == 0) return ErrUnexpectedEOF();
    }
    const size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(dst, buf_.data() + pos_, k);
    pos_ += k;
    dst += k;
    n -= k;
  }
  return {};
}

// Reads and discards, because in_ offers no way to seek.
Error TarReader::skip(int64_t n) {
  char scratch[4096];
  while (n > 0) {
    const size_t k = static_cast<size_t>(std::min<int64_t>(n, sizeof scratch));
    if (Error err = fill(scratch, k)) return err;
    n -= static_cast<int64_t>(k);
  }
  return {};
}

Result<bool> TarReader::readBlock(char* block) {
  // Refilling here, and not in fill, tells the two kinds of end apart: input that stops between
  // blocks gives false, input that stops inside one gives the error from fill.
  if (pos_ == buf_.size()) {
    buf_.resize(kReadChunk);
    pos_ = 0;
    Result<size_t> got = in_(std::span<char>(buf_.data(), buf_.size()));
    buf_.resize(got ? std::min(*got, kReadChunk) : 0);
    if (!got) return got.error();
    if (*got == 0) return false;
  }
  if (Error err = fill(block, kBlockSize)) return err;
  return true;
}

Result<std::string> TarReader::readSpecial(int64_t size) {
  // Checked before the string is allocated, as the size comes straight from the archive.
  if (size < 0 || size > static_cast<int64_t>(kMaxExtendedHeaderSize))
    return badHeader(Sprintf("extended header of %d bytes", size));
  std::string out(static_cast<size_t>(size), '\0');
  if (Error err = fill(out.data(), out.size())) return err;
  // The padding is consumed here as well, so that the next readBlock starts at a header.
  if (Error err = skip(paddingOf(size))) return err;
  return out;
}

Result<std::optional<TarHeader>> TarReader::Next() {
  if (err_) return err_;
  if (done_) return std::optional<TarHeader>();
  // Passes over whatever the caller left unread of the previous entry.
  if (Error err = skip(remaining_ + padding_)) return fail(err);
  remaining_ = padding_ = 0;

  // These apply to a single entry and so last for one call, whereas global_pax_ stays in force for
  // the entries after it.
  PaxRecords pax;
  std::optional<std::string> long_name, long_link;
  Block b;
  while (true) {
    Result<bool> got = readBlock(b.data());
    if (!got) return fail(got.error());
    if (!*got) return fail(ErrUnexpectedEOF());  // the end-of-archive marker is missing
    if (isZeroBlock(b)) {
      // The marker is two zero blocks; the second may have been cut off.
      Result<bool> second = readBlock(b.data());
      if (!second) return fail(second.error());
      if (*second && !isZeroBlock(b)) return fail(badHeader("data after a zero block"));
      done_ = true;
      return std::optional<TarHeader>();
    }
    // Comes before the fields are read, so that a damaged block is reported as such and not as a
    // bad number.
    if (!checksumMatches(b)) return fail(badHeader("checksum mismatch"));

    Result<int64_t> size = numericField(b, kSize, "size");
    if (!size) return fail(size.error());
    const char type = b[kTypeOffset];
    if (type == kTypePaxEntry || type == kTypePaxGlobal || type == kTypeGNULongName || type == kTypeGNULongLink) {
      Result<std::string> content = readSpecial(*size);
      if (!content) return fail(content.error());
      if (type == kTypePaxEntry || type == kTypePaxGlobal) {
        PaxRecords& into = type == kTypePaxEntry ? pax : global_pax_;
        if (Error err = parsePax(*content, into)) return fail(err);
      } else {
        // GNU writers end the long name with a NUL that is counted in its size.
        std::string text = content->substr(0, std::min(content->find('\0'), content->size()));
        (type == kTypeGNULongName ? long_name : long_link) = std::move(text);
      }
      // The records belong to a header still to come, and several such entries may precede it.
      continue;
    }
    if (type == kTypeGNUSparse) return fail(Error("sparse files are not supported"));

    TarHeader h;
    h.type = type;
    h.size = *size;
    h.name = stringField(b, kName);
    h.linkname = stringField(b, kLinkname);
    Result<int64_t> mode = numericField(b, kMode, "mode");
    Result<int64_t> uid = numericField(b, kUid, "uid");
    Result<int64_t> gid = numericField(b, kGid, "gid");
    Result<int64_t> mtime = numericField(b, kMtime, "mtime");
    // The four results are dereferenced below, so a failed one has to end the call here.
    for (const Result<int64_t>* r : {&mode, &uid, &gid, &mtime})
      if (!*r) return fail(r->error());
    h.mode = *mode & 07777;
    h.uid = *uid;
    h.gid = *gid;
    h.mod_time = *mtime;
    const std::string_view magic = fieldOf(b, kMagic);
    if (magic == kMagicUSTAR || magic == kMagicGNU) {
      h.uname = stringField(b, kUname);
      h.gname = stringField(b, kGname);
    }
    // GNU headers use the bytes of the prefix field for other data, so the prefix is joined for
    // ustar alone.
    if (magic == kMagicUSTAR) {
      std::string prefix = stringField(b, kPrefix);
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }
    // Archives from before directories had a type of their own.
    if (h.type == kTypeRegOld && !h.name.empty() && h.name.back() == '/') h.type = kTypeDir;

    // From general to specific: a global record replaces the ustar field, a record of the entry
    // replaces that, and a GNU long name has the last word.
    if (Error err = applyPax(global_pax_, h)) return fail(err);
    if (Error err = applyPax(pax, h)) return fail(err);
    if (long_name) h.name = std::move(*long_name);
    if (long_link) h.linkname = std::move(*long_link);

    // Checked after the merge, because a name from a PAX record may hold a NUL that a ustar field
    // would have cut off.
    if (Error err = checkName("name", h.name)) return fail(err);
    if (Error err = checkName("link target", h.linkname)) return fail(err);
    // A base-256 size field can be negative, and a PAX size may have replaced it, so the test
    // waits until here.
    if (h.size < 0) return fail(badHeader(Sprintf("negative size of %q", h.name)));
    if (isHeaderOnly(h.type)) h.size = 0;
    remaining_ = h.size;
    padding_ = paddingOf(h.size);
    return std::optional<TarHeader>(std::move(h));
  }
}

Result<size_t> TarReader::Read(std::span<char> buf) {
  if (err_) return err_;
  // Stops at the end of the entry, after which Read returns 0 and leaves the padding for Next.
  // Before that, a short count is not possible, since fill gets the full n bytes.
  const size_t n = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(buf.size())));
  if (n == 0) return size_t{0};
  if (Error err = fill(buf.data(), n)) return fail(err);
  remaining_ -= static_cast<int64_t>(n);
  return n;
}

Result<std::string> TarReader::ReadContent(size_t max_bytes) {
  if (err_) return err_;
  // This error is not kept: nothing has been read, so the caller may still use Read or go on with
  // Next.
  if (remaining_ > static_cast<int64_t>(max_bytes))
    return Errorf("entry of %d bytes exceeds the limit of %d", remaining_, max_bytes);
  // Holds what is left of the entry, which is less than its size if Read was called before.
  std::string out(static_cast<size_t>(remaining_), '\0');
  if (Error err = fill(out.data(), out.size())) return fail(err);
  remaining_ = 0;
  return out;
}

}  // namespace ferni::lib::archive
