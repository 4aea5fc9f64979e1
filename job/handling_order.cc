#include "job/handling_order.h"

#include "job/move.h"
#include "job/os_calls.h"
#include "job/undone_record.h"
#include "runtime/call.h"
#include "runtime/namespace.h"
#include "runtime/object.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace pelorim {

namespace {

std::string_view text_of(PyObject* string) {
  return {PyString_AS_STRING(string), static_cast<std::size_t>(PyString_GET_SIZE(string))};
}

// What the order needs of each position: its current name and the earlier name the rename
// file gives it, both byte strings the job made (the listing's names trimmed, the rename
// file's names), held here for the views into them.
struct Positions {
  std::vector<Ref> names;
  std::vector<Ref> earlier;  // null where the rename file does not move the picture
};

// The names as line 31 and line 32 will find them, read without a host call: only from a
// list and a dictionary of the host's own types, and only names that are plain byte strings,
// whose hashing runs no code. Anything else takes no part in a chain. False where the order
// cannot be read so.
bool read_positions(const JobContext& job, Py_ssize_t count, Positions& read) {
  Ref listed = load(job, job.names.from_names);
  Ref table = load(job, job.names.name_dict);
  if (!PyList_CheckExact(listed.get()) || !PyDict_CheckExact(table.get()) ||
      PyList_GET_SIZE(listed.get()) < count) {
    return false;
  }
  // The names as they stand now, in a list of the order's own: a key of the importer's class
  // in the dictionary could run code while it is compared.
  Ref names = require(PyList_GetSlice(listed.get(), 0, count));
  listed.reset();
  for (Py_ssize_t position = 0; position < count; ++position) {
    Ref name = Ref::borrow(PyList_GET_ITEM(names.get(), position));
    Ref earlier;
    if (PyString_CheckExact(name.get())) {
      earlier = Ref::borrow(PyDict_GetItem(table.get(), name.get()));
      if (earlier && (!PyString_CheckExact(earlier.get()) ||
                      text_of(earlier.get()) == text_of(name.get()))) {
        earlier.reset();
      }
    }
    read.names.push_back(std::move(name));
    read.earlier.push_back(std::move(earlier));
  }
  return true;
}

struct Order {
  std::vector<Py_ssize_t> positions;
  // Each cycle's positions: the first is parked, each takes the name of the one after it,
  // and the last the first's.
  std::vector<std::vector<std::size_t>> cycles;
  // The positions of chains of two pictures or more, outside the cycles.
  std::vector<std::size_t> chained;
};

// Each position after the one whose current name is its earlier name, where that one moves;
// a cycle's pictures after the last of them, which takes the parked picture's name.
Order chain_order(const Positions& read) {
  const std::size_t count = read.names.size();
  std::unordered_map<std::string_view, std::size_t> moving_from;
  for (std::size_t position = 0; position < count; ++position) {
    if (read.earlier[position]) moving_from.emplace(text_of(read.names[position].get()), position);
  }
  enum class State : unsigned char { waiting, on_the_chain, handled };
  std::vector<State> state(count, State::waiting);
  Order order;
  order.positions.reserve(count);
  std::vector<std::size_t> chain;
  for (std::size_t start = 0; start < count; ++start) {
    if (state[start] != State::waiting) continue;
    chain.assign(1, start);
    state[start] = State::on_the_chain;
    for (;;) {
      const Ref& earlier = read.earlier[chain.back()];
      if (!earlier) break;
      const auto holder = moving_from.find(text_of(earlier.get()));
      if (holder == moving_from.end() || state[holder->second] == State::handled) break;
      if (state[holder->second] == State::on_the_chain) {
        std::size_t first = chain.size();
        while (chain[first - 1] != holder->second) --first;
        order.cycles.emplace_back(chain.begin() + static_cast<std::ptrdiff_t>(first - 1),
                                  chain.end());
        break;
      }
      state[holder->second] = State::on_the_chain;
      chain.push_back(holder->second);
    }
    for (auto position = chain.rbegin(); position != chain.rend(); ++position) {
      state[*position] = State::handled;
      order.positions.push_back(static_cast<Py_ssize_t>(*position));
    }
  }
  // A picture of a chain, outside the cycles: one that moves to the name another moves away
  // from, or away from the name another moves to, whatever the listing's order.
  std::vector<bool> in_a_cycle(count, false);
  for (const std::vector<std::size_t>& cycle : order.cycles) {
    for (const std::size_t position : cycle) in_a_cycle[position] = true;
  }
  std::unordered_set<std::string_view> wanted;
  for (std::size_t position = 0; position < count; ++position) {
    if (read.earlier[position]) wanted.insert(text_of(read.earlier[position].get()));
  }
  for (std::size_t position = 0; position < count; ++position) {
    const Ref& earlier = read.earlier[position];
    if (!earlier || in_a_cycle[position]) continue;
    const auto holder = moving_from.find(text_of(earlier.get()));
    if ((holder != moving_from.end() && holder->second != position) ||
        wanted.count(text_of(read.names[position].get())) != 0) {
      order.chained.push_back(position);
    }
  }
  return order;
}

Ref joined(const JobContext& job, Borrowed folder_name, Borrowed name) {
  return call(job, {path_function(job, job.names.join), load(job, folder_name), name});
}

// os.lstat of path; null where it fails with an EnvironmentError, which is cleared.
Ref status_or_none(const JobContext& job, Borrowed path) {
  Ref status = attempt(job, {os_function(job, job.names.lstat), path});
  if (status) return status;
  if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) throw HostError();
  PyErr_Clear();
  return status;
}

// Whether an os call failed with an EnvironmentError, which is then cleared; any other
// exception fails the statement.
bool failed_quietly(const Ref& result) {
  if (result) return false;
  if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) throw HostError();
  PyErr_Clear();
  return true;
}

// A picture under a name, as the record writes it down: its identity and that name.
std::string recorded_as(std::string_view identity, std::string_view name) {
  std::string key(identity);
  key += '\0';
  key += name;
  return key;
}

// Marks the pictures that the record shows under their earlier names: they keep them, and
// take no part in a chain. Notes the pictures an earlier run left parked.
void apply_record(const JobContext& job, const UndoneRecord& record, Positions& read) {
  InPlaceMoves& in_place = job.run.in_place;
  std::unordered_set<std::string_view> names;
  std::unordered_set<std::string> kept;
  for (const RecordEntry& entry : record.entries) {
    names.insert(text_of(entry.earlier.get()));
    kept.insert(recorded_as(text_of(entry.identity.get()), text_of(entry.earlier.get())));
  }
  for (std::size_t position = 0; position < read.names.size(); ++position) {
    PyObject* name = read.names[position].get();
    if (!PyString_CheckExact(name) || names.count(text_of(name)) == 0) continue;
    Ref status = status_or_none(job, joined(job, job.names.from_dir, name));
    if (!status) continue;
    Ref identity = identity_of(job, status);
    status.reset();
    if (kept.count(recorded_as(text_of(identity.get()), text_of(name))) != 0) {
      in_place.kept[position] = true;
      read.earlier[position].reset();
    }
  }
  for (const RecordEntry& entry : record.entries) {
    if (PyString_GET_SIZE(entry.parking.get()) == 0) continue;
    Ref parking = joined(job, job.names.to_dir, entry.parking);
    Ref status = status_or_none(job, parking);
    if (!status) continue;
    Ref identity = identity_of(job, status);
    status.reset();
    if (text_of(identity.get()) != text_of(entry.identity.get())) continue;
    in_place.left_parked.push_back(
        InPlaceMoves::Left{std::move(parking), joined(job, job.names.to_dir, entry.earlier)});
  }
}

// Adds the found entries to the record's: a picture planned again is written down once, but
// one that waits under a parking name stays named there until it has left it.
void add_entries(std::vector<RecordEntry>& found, std::vector<RecordEntry>& entries) {
  std::unordered_set<std::string_view> planned;
  for (const RecordEntry& entry : found) planned.insert(text_of(entry.identity.get()));
  std::vector<RecordEntry> kept;
  for (RecordEntry& entry : entries) {
    if (PyString_GET_SIZE(entry.parking.get()) != 0 ||
        planned.count(text_of(entry.identity.get())) == 0) {
      kept.push_back(std::move(entry));
    }
  }
  for (RecordEntry& entry : found) kept.push_back(std::move(entry));
  entries = std::move(kept);
}

// The os.lstat of a position's picture where it is a regular file, else null: a symbolic
// link is copied and keeps its name, so it frees none.
Ref regular_status(const JobContext& job, const Positions& read, std::size_t position) {
  Ref status = status_or_none(job, joined(job, job.names.from_dir, read.names[position]));
  if (status && !S_ISREG(file_mode(job, status))) status.reset();
  return status;
}

// The entries of a cycle's pictures: their identities, their earlier names, and for the first,
// the parking name it will wait under, which is returned. Null where a picture cannot be looked
// at or is no regular file: that cycle is left as it is, and its pictures find their earlier
// names taken.
Ref cycle_entries(const JobContext& job, const Positions& read,
                  const std::vector<std::size_t>& cycle, std::vector<RecordEntry>& entries) {
  std::vector<RecordEntry> found;
  Ref parking_name = random_name(job.texts.parking_prefix);
  for (const std::size_t position : cycle) {
    Ref status = regular_status(job, read, position);
    if (!status) return Ref();
    Ref parking = Ref::borrow(position == cycle.front() ? parking_name.get() : job.empty_string);
    found.push_back(RecordEntry{identity_of(job, status), Ref::borrow(read.earlier[position].get()),
                                std::move(parking)});
  }
  add_entries(found, entries);
  return parking_name;
}

// The entries of the pictures of chains that can be looked at: how many.
std::size_t chain_entries(const JobContext& job, const Positions& read,
                          const std::vector<std::size_t>& chained,
                          std::vector<RecordEntry>& entries) {
  std::vector<RecordEntry> found;
  for (const std::size_t position : chained) {
    if (!read.earlier[position]) continue;
    Ref status = regular_status(job, read, position);
    if (!status) continue;
    found.push_back(RecordEntry{identity_of(job, status), Ref::borrow(read.earlier[position].get()),
                                Ref::borrow(job.empty_string)});
  }
  const std::size_t count = found.size();
  add_entries(found, entries);
  return count;
}

// The first picture of a cycle under its parking name, a hard link, and its current name
// gone. False where it stays as it was: where the file system has no hard links, the moves
// around the cycle would be copies, new files that the record could not tell by identity, so
// the cycle is left as it is.
bool park(const JobContext& job, Borrowed name, Borrowed parking_name, Ref& parking_path) {
  const JobNames& names = job.names;
  Ref picture = joined(job, names.from_dir, name);
  Ref parking = joined(job, names.to_dir, parking_name);
  if (failed_quietly(attempt(job, {os_function(job, names.link), picture, parking}))) {
    return false;
  }
  Ref current = status_or_none(job, picture);
  Ref parked = current ? status_or_none(job, parking) : Ref();
  const bool one_file = parked && same_file(job, current, parked);
  const bool two_names = one_file && has_two_names(job, current);
  current.reset();
  parked.reset();
  if (two_names && !failed_quietly(attempt(job, {os_function(job, names.unlink), picture}))) {
    parking_path = std::move(parking);
    return true;
  }
  // The picture keeps its current name, and its second one goes again. Where the current name
  // no longer shows the picture, the parking name stays: the record names it.
  if (one_file) failed_quietly(attempt(job, {os_function(job, names.unlink), parking}));
  return false;
}

// Writes the plan of every cycle and the pictures of every chain into the record, then parks
// the first picture of each cycle.
void write_plan(const JobContext& job, const Positions& read, const Order& order,
                UndoneRecord& record, Borrowed record_path, Borrowed digest) {
  // Whether the record showed a picture of an earlier run's undo kept or parked.
  const InPlaceMoves& in_place = job.run.in_place;
  const bool recorded_before = !in_place.left_parked.empty() ||
                               std::find(in_place.kept.begin(), in_place.kept.end(), true) !=
                                   in_place.kept.end();
  std::vector<RecordEntry> entries = std::move(record.entries);
  std::vector<std::pair<std::size_t, Ref>> planned;  // each cycle's first position, parking name
  for (const std::vector<std::size_t>& cycle : order.cycles) {
    Ref parking_name = cycle_entries(job, read, cycle, entries);
    if (parking_name) planned.emplace_back(cycle.front(), std::move(parking_name));
  }
  const std::size_t chained = chain_entries(job, read, order.chained, entries);
  if (planned.empty() && chained == 0) return;
  write_record(job, record_path, digest, entries);
  bool parked = false;
  for (const auto& [first, parking_name] : planned) {
    parked |= park(job, read.names[first], parking_name, job.run.in_place.parked[first]);
  }
  if (!planned.empty() && !parked && chained == 0 && !recorded_before) {
    // No picture could be parked (a file system without hard links): a record of plans that
    // never began, beside no undo that did, would only mislead a later run.
    failed_quietly(attempt(job, {os_function(job, job.names.unlink), record_path}));
  }
}

// The step's position, or -1 where line 30 planned nothing for it.
Py_ssize_t step_position(const JobContext& job) {
  const InPlaceMoves& in_place = job.run.in_place;
  if (in_place.step == 0 || in_place.step > in_place.order.size()) return -1;
  return in_place.order[in_place.step - 1];
}

}  // namespace

Ref handling_order(const JobContext& job, Ref positions) {
  if (!job.run.move || !PyList_CheckExact(positions.get()) ||
      PyList_GET_SIZE(positions.get()) < 2) {
    return positions;
  }
  const JobNames& names = job.names;
  Ref same = attempt(job, {path_function(job, names.samefile), load(job, names.from_dir),
                           load(job, names.to_dir)});
  if (!same) {
    // A folder that cannot be reached fails where the job first writes to it, as it would.
    if (!PyErr_ExceptionMatches(PyExc_EnvironmentError)) throw HostError();
    PyErr_Clear();
    return positions;
  }
  if (!is_true(same)) return positions;
  same.reset();
  // The positions as they stand now, in a list of the order's own: the host calls below can
  // run the importer's code, which may change the range's list.
  const Py_ssize_t count = PyList_GET_SIZE(positions.get());
  Ref listed = require(PyList_GetSlice(positions.get(), 0, count));
  Positions read;
  if (!read_positions(job, count, read)) return positions;
  InPlaceMoves& in_place = job.run.in_place;
  in_place.kept.assign(static_cast<std::size_t>(count), false);
  in_place.parked.resize(static_cast<std::size_t>(count));
  // Cycles are undone only where the rename file's record can be kept.
  UndoneRecord record;
  Ref record_path;
  Ref digest = lines_digest(job);
  if (digest) {
    record_path = joined(job, names.to_dir, job.texts.record_name);
    record = read_record(job, record_path, digest);
    apply_record(job, record, read);
  }
  Order order = chain_order(read);
  if (digest && record.usable && (!order.cycles.empty() || !order.chained.empty())) {
    write_plan(job, read, order, record, record_path, digest);
  }
  in_place.order = std::move(order.positions);
  Ref ordered = require(PyList_New(count));
  for (Py_ssize_t at = 0; at < count; ++at) {
    PyObject* position = PyList_GET_ITEM(listed.get(), in_place.order[at]);
    Py_INCREF(position);
    PyList_SET_ITEM(ordered.get(), at, position);
  }
  return ordered;
}

void enter_step(const JobContext& job) {
  if (!job.run.in_place.order.empty()) ++job.run.in_place.step;
}

bool is_kept(const JobContext& job) {
  const Py_ssize_t position = step_position(job);
  return position >= 0 && job.run.in_place.kept[static_cast<std::size_t>(position)];
}

PyObject* parking_path(const JobContext& job) {
  const Py_ssize_t position = step_position(job);
  return position < 0 ? nullptr : job.run.in_place.parked[static_cast<std::size_t>(position)].get();
}

void settle_parked(const JobContext& job) {
  const JobNames& names = job.names;
  std::vector<InPlaceMoves::Left> left = std::move(job.run.in_place.left_parked);
  for (const InPlaceMoves::Left& parked : left) {
    Ref status = status_or_none(job, parked.parking_path);
    if (!status) continue;
    Ref earlier = status_or_none(job, parked.earlier_path);
    if (!earlier) {
      // Parked only where hard links can be made: a link, never a rename over a name that
      // appeared meanwhile.
      if (failed_quietly(attempt(job, {os_function(job, names.link), parked.parking_path,
                                       parked.earlier_path}))) {
        continue;
      }
      earlier = status_or_none(job, parked.earlier_path);
      if (!earlier) continue;
    }
    const bool one_file = same_file(job, status, earlier);
    status.reset();
    earlier.reset();
    if (one_file) failed_quietly(attempt(job, {os_function(job, names.unlink), parked.parking_path}));
  }
}

}  // namespace pelorim
