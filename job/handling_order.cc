#include "job/handling_order.h"

#include "job/os_calls.h"
#include "runtime/call.h"
#include "runtime/namespace.h"
#include "runtime/object.h"

#include <cstddef>
#include <string_view>
#include <unordered_map>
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

// Each position after the one whose current name is its earlier name, where that one moves.
std::vector<Py_ssize_t> chain_order(const Positions& read) {
  const std::size_t count = read.names.size();
  std::unordered_map<std::string_view, std::size_t> moving_from;
  for (std::size_t position = 0; position < count; ++position) {
    if (read.earlier[position]) moving_from.emplace(text_of(read.names[position].get()), position);
  }
  enum class State : unsigned char { waiting, on_the_chain, handled };
  std::vector<State> state(count, State::waiting);
  std::vector<Py_ssize_t> order;
  order.reserve(count);
  std::vector<std::size_t> chain;
  for (std::size_t start = 0; start < count; ++start) {
    if (state[start] != State::waiting) continue;
    chain.assign(1, start);
    state[start] = State::on_the_chain;
    for (;;) {
      const Ref& earlier = read.earlier[chain.back()];
      if (!earlier) break;
      const auto holder = moving_from.find(text_of(earlier.get()));
      if (holder == moving_from.end() || state[holder->second] != State::waiting) break;
      state[holder->second] = State::on_the_chain;
      chain.push_back(holder->second);
    }
    for (auto position = chain.rbegin(); position != chain.rend(); ++position) {
      state[*position] = State::handled;
      order.push_back(static_cast<Py_ssize_t>(*position));
    }
  }
  return order;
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
  Positions read;
  const Py_ssize_t count = PyList_GET_SIZE(positions.get());
  if (!read_positions(job, count, read)) return positions;
  const std::vector<Py_ssize_t> order = chain_order(read);
  Ref ordered = require(PyList_New(count));
  for (Py_ssize_t at = 0; at < count; ++at) {
    PyObject* position = PyList_GET_ITEM(positions.get(), order[at]);
    Py_INCREF(position);
    PyList_SET_ITEM(ordered.get(), at, position);
  }
  return ordered;
}

}  // namespace pelorim
