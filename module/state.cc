#include "module/state.h"

#include <new>

namespace pelorim {

ModuleState& module_state() {
  // Constructed on first use and deliberately never destroyed (see state.h).
  alignas(ModuleState) static unsigned char storage[sizeof(ModuleState)];
  static ModuleState* const state = new (storage) ModuleState();
  return *state;
}

}  // namespace pelorim
