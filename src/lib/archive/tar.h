// Tar archives: a streaming writer and reader. The writer uses the POSIX
// ustar layout and adds a PAX extended header only for an entry whose name,
// link target, owner names or numbers do not fit the ustar fields. The reader
// takes ustar, PAX (per-entry and global) and GNU archives (long names, long
// link targets, base-256 numbers). Names, link targets and extended headers
// are bounded; contents stream through, so the caller bounds what it keeps.
//
//   TarWriter w([&](std::string_view data) { return WriteAll(fd, data, path); });
//   w.WriteHeader({.name = "a/b", .size = 3});
//   w.Write("abc");
//   w.Close();
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace ferni::lib::archive {

// Entry types (the header's type flag).
inline constexpr char kTypeReg = '0';
inline constexpr char kTypeRegOld = '\0';  // regular file of pre-POSIX archives
inline constexpr char kTypeLink = '1';
inline constexpr char kTypeSymlink = '2';
inline constexpr char kTypeChar = '3';
inline constexpr char kTypeBlock = '4';
inline constexpr char kTypeDir = '5';
inline constexpr char kTypeFifo = '6';
inline constexpr char kTypeCont = '7';  // contiguous file: a regular file

// The longest name or link target either side accepts, in bytes.
inline constexpr size_t kMaxNameSize = 4096;
// The largest PAX or GNU long-name header the reader accepts.
inline constexpr size_t kMaxExtendedHeaderSize = 1 << 20;

struct TarHeader {
  std::string name;
  char type = kTypeReg;
  int64_t mode = 0644;  // permission bits
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;
  std::string gname;
  int64_t size = 0;      // content bytes; always 0 for links, directories and devices
  int64_t mod_time = 0;  // seconds since the Unix epoch
  std::string linkname;

  // A regular file (including the old and contiguous forms).
  bool IsRegular() const { return type == kTypeReg || type == kTypeRegOld || type == kTypeCont; }
  bool IsDir() const { return type == kTypeDir; }
};

// Whether a member name is safe to use as a relative path or storage key:
// not empty, no NUL byte, not starting with "/" or "\", no drive or volume
// name ("C:"), and no ".." element when split at "/" and "\".
bool SafeMemberName(std::string_view name);

// Consumes archive bytes; an error stops the writer.
using WriteFunc = std::function<Error(std::string_view data)>;
// Reads up to buf.size() bytes into buf; 0 at the end of the input.
using ReadFunc = std::function<Result<size_t>(std::span<char> buf)>;

class TarWriter {
 public:
  explicit TarWriter(WriteFunc out);

  // Starts an entry; the previous one must have had all of its content.
  // Fails for names or link targets that are empty (name only), longer than
  // kMaxNameSize or hold a NUL byte, and for negative numbers.
  Error WriteHeader(const TarHeader& header);
  // Appends to the current entry's content; more than its size fails.
  Error Write(std::string_view data);
  // Pads the last entry and writes the end-of-archive marker. After Close
  // (and after any failure) every call fails.
  Error Close();

 private:
  Error fail(Error err);
  Error finishEntry();

  WriteFunc out_;
  int64_t remaining_ = 0;  // content bytes the current entry still needs
  int64_t padding_ = 0;    // zero bytes that complete its last block
  Error err_;
};

class TarReader {
 public:
  explicit TarReader(ReadFunc in);

  // The next entry's header, skipping what is left of the current entry;
  // nullopt at the end-of-archive marker. Input that ends anywhere else,
  // a damaged header or an unsupported entry (sparse files) fails.
  Result<std::optional<TarHeader>> Next();
  // Up to buf.size() bytes of the current entry's content; 0 at its end.
  Result<size_t> Read(std::span<char> buf);
  // The rest of the current entry's content; fails without reading it when
  // it is longer than max_bytes.
  Result<std::string> ReadContent(size_t max_bytes);

 private:
  Error fail(Error err);
  Error fill(char* dst, size_t n);  // exactly n bytes, or an error
  Error skip(int64_t n);
  Result<bool> readBlock(char* block);  // false: clean end of input
  Result<std::string> readSpecial(int64_t size);

  ReadFunc in_;
  std::string buf_;  // read ahead from in_
  size_t pos_ = 0;
  int64_t remaining_ = 0;  // content bytes of the current entry not yet read
  int64_t padding_ = 0;
  std::map<std::string, std::string, std::less<>> global_pax_;
  bool done_ = false;
  Error err_;
};

}  // namespace ferni::lib::archive
