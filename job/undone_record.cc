#include "job/undone_record.h"

#include "job/move.h"
#include "job/os_calls.h"
#include "runtime/call.h"
#include "runtime/namespace.h"
#include "runtime/object.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace pelorim {

namespace {

constexpr long kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
constexpr long kTemporaryFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
constexpr long kTemporaryMode = 0600;
constexpr long kBlockSize = 64 * 1024;
constexpr std::size_t kDigestDigits = 64;

// SHA-256 (FIPS 180-4), fed byte strings in turn.
class Sha256 {
 public:
  void add(const unsigned char* bytes, std::size_t size) {
    length_ += size;
    while (size > 0) {
      const std::size_t taken = std::min(size, sizeof block_ - filled_);
      std::memcpy(block_ + filled_, bytes, taken);
      filled_ += taken;
      bytes += taken;
      size -= taken;
      if (filled_ == sizeof block_) {
        compress();
        filled_ = 0;
      }
    }
  }

  std::string hex() {
    const std::uint64_t bits = length_ * 8;
    const unsigned char one = 0x80;
    add(&one, 1);
    const unsigned char zero = 0;
    while (filled_ != 56) add(&zero, 1);
    unsigned char tail[8];
    for (int at = 0; at < 8; ++at) tail[at] = static_cast<unsigned char>(bits >> (56 - 8 * at));
    add(tail, sizeof tail);
    std::string digits;
    char pair[9];
    for (const std::uint32_t word : state_) {
      std::snprintf(pair, sizeof pair, "%08x", static_cast<unsigned>(word));
      digits += pair;
    }
    return digits;
  }

 private:
  static std::uint32_t rotate(std::uint32_t word, int count) {
    return (word >> count) | (word << (32 - count));
  }

  void compress() {
    static constexpr std::uint32_t kRounds[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t schedule[64];
    for (int at = 0; at < 16; ++at) {
      schedule[at] = std::uint32_t{block_[4 * at]} << 24 | std::uint32_t{block_[4 * at + 1]} << 16 |
                     std::uint32_t{block_[4 * at + 2]} << 8 | std::uint32_t{block_[4 * at + 3]};
    }
    for (int at = 16; at < 64; ++at) {
      const std::uint32_t before = schedule[at - 15];
      const std::uint32_t later = schedule[at - 2];
      const std::uint32_t low = rotate(before, 7) ^ rotate(before, 18) ^ (before >> 3);
      const std::uint32_t high = rotate(later, 17) ^ rotate(later, 19) ^ (later >> 10);
      schedule[at] = schedule[at - 16] + low + schedule[at - 7] + high;
    }
    std::array<std::uint32_t, 8> word = state_;
    for (int at = 0; at < 64; ++at) {
      const std::uint32_t choose = (word[4] & word[5]) ^ (~word[4] & word[6]);
      const std::uint32_t first = word[7] + (rotate(word[4], 6) ^ rotate(word[4], 11) ^
                                             rotate(word[4], 25)) +
                                  choose + kRounds[at] + schedule[at];
      const std::uint32_t majority = (word[0] & word[1]) ^ (word[0] & word[2]) ^ (word[1] & word[2]);
      const std::uint32_t second =
          (rotate(word[0], 2) ^ rotate(word[0], 13) ^ rotate(word[0], 22)) + majority;
      for (int shift = 7; shift > 0; --shift) word[shift] = word[shift - 1];
      word[4] += first;
      word[0] = first + second;
    }
    for (int at = 0; at < 8; ++at) state_[at] += word[at];
  }

  std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  unsigned char block_[64] = {};
  std::size_t filled_ = 0;
  std::uint64_t length_ = 0;
};

std::string_view text_of(PyObject* string) {
  return {PyString_AS_STRING(string), static_cast<std::size_t>(PyString_GET_SIZE(string))};
}

Ref string_of(std::string_view text) {
  return require(PyString_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char character : text) {
    if (character < '0' || character > '9') return false;
  }
  return true;
}

// An identity as identity_of writes it.
bool is_identity(std::string_view text) {
  const std::size_t colon = text.find(':');
  return colon != std::string_view::npos && is_digits(text.substr(0, colon)) &&
         is_digits(text.substr(colon + 1));
}

// The record's bytes, read whole; null where they cannot be read, the error cleared, for an
// EnvironmentError; missing set where nothing stands at the name.
Ref read_whole(const JobContext& job, Borrowed path, bool& missing) {
  const JobNames& names = job.names;
  Ref number = attempt(job, {os_function(job, names.open), path, integer(kReadFlags)});
  if (!number) {
    if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) throw HostError();
    missing = pending_errno() == ENOENT;
    PyErr_Clear();
    return Ref();
  }
  Ref size = integer(kBlockSize);
  Ref text = require(PyString_FromString(""));
  for (;;) {
    Ref block = attempt(job, {os_function(job, names.read), number, size});
    if (!block) break;
    if (!PyString_CheckExact(block.get())) {
      PyErr_SetString(PyExc_TypeError, "os.read gave no byte string");
      break;
    }
    if (PyString_GET_SIZE(block.get()) == 0) {
      if (!attempt(job, {os_function(job, names.close), number})) {
        if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) throw HostError();
        PyErr_Clear();
        return Ref();
      }
      return text;
    }
    PyObject* joined = std::move(text).release();
    PyString_Concat(&joined, block.get());
    text = require(joined);
  }
  // A failed read: the descriptor is closed as a finally clause closes it.
  {
    SetAside pending;
    if (!os_call_quietly(job, names.close, number)) PyErr_Clear();
    pending.restore();
  }
  if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) throw HostError();
  PyErr_Clear();
  return Ref();
}

}  // namespace

Ref lines_digest(const JobContext& job) {
  Ref lines = load(job, job.names.lines);
  if (!PyList_CheckExact(lines.get())) return Ref();
  Sha256 digest;
  for (Py_ssize_t at = 0; at < PyList_GET_SIZE(lines.get()); ++at) {
    PyObject* line = PyList_GET_ITEM(lines.get(), at);
    if (!PyString_CheckExact(line)) return Ref();
    digest.add(reinterpret_cast<const unsigned char*>(PyString_AS_STRING(line)),
               static_cast<std::size_t>(PyString_GET_SIZE(line)));
  }
  return string_of(digest.hex());
}

Ref identity_of(const JobContext& job, const Ref& status) {
  Ref inode = require(PyObject_Str(attribute(status, job.names.st_ino).get()));
  Ref size = require(PyObject_Str(attribute(status, job.names.st_size).get()));
  if (!PyString_Check(inode.get()) || !PyString_Check(size.get())) {
    PyErr_SetString(PyExc_TypeError, "a file's identity is no byte string");
    throw HostError();
  }
  std::string identity(text_of(inode.get()));
  identity += ':';
  identity += text_of(size.get());
  return string_of(identity);
}

UndoneRecord read_record(const JobContext& job, Borrowed path, Borrowed digest) {
  UndoneRecord record;
  bool missing = false;
  Ref text = read_whole(job, path, missing);
  if (!text) {
    record.usable = missing;
    return record;
  }
  std::string_view rest = text_of(text.get());
  const std::string_view header = text_of(job.texts.record_header.get());
  if (rest.substr(0, header.size()) != header) {
    record.usable = false;
    return record;
  }
  rest.remove_prefix(header.size());
  if (rest.size() < kDigestDigits + 1 || rest[kDigestDigits] != '\n') {
    record.usable = false;
    return record;
  }
  const bool same_digest = rest.substr(0, kDigestDigits) == text_of(digest.get());
  rest.remove_prefix(kDigestDigits + 1);
  std::vector<RecordEntry> entries;
  while (!rest.empty()) {
    std::string_view fields[3];
    for (std::string_view& field : fields) {
      const std::size_t end = rest.find('\0');
      if (end == std::string_view::npos) {
        record.usable = false;
        return record;
      }
      field = rest.substr(0, end);
      rest.remove_prefix(end + 1);
    }
    if (!is_identity(fields[0]) || fields[1].empty()) {
      record.usable = false;
      return record;
    }
    entries.push_back(RecordEntry{string_of(fields[0]), string_of(fields[1]), string_of(fields[2])});
  }
  if (same_digest) record.entries = std::move(entries);
  return record;
}

void write_record(const JobContext& job, Borrowed path, Borrowed digest,
                  const std::vector<RecordEntry>& entries) {
  const JobNames& names = job.names;
  std::string text(text_of(job.texts.record_header.get()));
  text += text_of(digest.get());
  text += '\n';
  for (const RecordEntry& entry : entries) {
    for (const Ref* field : {&entry.identity, &entry.earlier, &entry.parking}) {
      text += text_of(field->get());
      text += '\0';
    }
  }
  Ref temporary = call(job, {path_function(job, names.join), load(job, names.to_dir),
                             random_name(job.texts.temporary_prefix)});
  Ref number = call(job, {os_function(job, names.open), temporary, integer(kTemporaryFlags),
                          integer(kTemporaryMode)});
  try {
    Ref rest = string_of(text);
    while (PyString_GET_SIZE(rest.get()) > 0) {
      Ref written = call(job, {os_function(job, names.write), number, rest});
      const Py_ssize_t count = PyNumber_AsSsize_t(written.get(), PyExc_OverflowError);
      if (count == -1 && PyErr_Occurred()) throw HostError();
      written.reset();
      rest = require(PySequence_GetSlice(rest.get(), count, PY_SSIZE_T_MAX));
    }
    call(job, {os_function(job, names.fsync), number});
  } catch (const HostError&) {
    SetAside pending;
    if (!os_call_quietly(job, names.close, number)) PyErr_Clear();
    if (!os_call_quietly(job, names.unlink, temporary)) PyErr_Clear();
    pending.restore();
    throw;
  }
  try {
    call(job, {os_function(job, names.close), number});
    call(job, {os_function(job, names.rename), temporary, path});
  } catch (const HostError&) {
    SetAside pending;
    if (!os_call_quietly(job, names.unlink, temporary)) PyErr_Clear();
    pending.restore();
    throw;
  }
  sync_target_folder(job);
}

}  // namespace pelorim
