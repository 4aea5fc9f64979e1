// `container[key]` where both are script variables, looked up in that order.
#pragma once
#include "runtime/item.h"
#include "runtime/namespace.h"

#include <utility>

namespace pelorim {

inline Ref global_item(const Context& context, Borrowed container_name, Borrowed key_name) {
  Ref container = load(context, container_name);
  return item(std::move(container), load(context, key_name));
}

}  // namespace pelorim
