/*
 * Builds the one state object in static storage and fills its names and texts by walking tables
 * that pair characters with a member pointer.
 */
#include "module/state.h"

#include <new>

namespace pelorim {

ModuleState& module_state() {
  // Constructed on first use and deliberately never destroyed (see state.h).
  alignas(ModuleState) static unsigned char storage[sizeof(ModuleState)];
  static ModuleState* const state = new (storage) ModuleState();
  return *state;
}

namespace {

Ref hashed(PyObject* created) {
  Ref text = require(created);
  // A str keeps its hash once computed, so one call here is enough; -1 only ever means failure.
  if (PyObject_Hash(text.get()) == -1) throw HostError();
  return text;
}

}  // namespace

void build_constants(JobNames& names, JobTexts& texts) {
  for (const JobNameEntry& entry : kJobNames) {
    names.*entry.field = hashed(PyString_InternFromString(entry.characters));
  }
  for (const JobTextEntry& entry : kJobTexts) {
    // Passing the size keeps any null byte inside a text.
    texts.*entry.field =
        hashed(PyString_FromStringAndSize(entry.characters.data(), entry.characters.size()));
  }
}

}  // namespace pelorim
