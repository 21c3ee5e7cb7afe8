// A named list of the hooks and sources an object was built with, each with whether it is set,
// so that the program's wiring can be compared with the list of seams still to be filled.
//
// Only seams whose unset form means "feature absent" are listed; a seam whose unset form is the
// production behaviour (the process clock, the real HTTP client) is left out.
#pragma once

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace zovuduv::node {

struct HookState {
  std::string name;
  bool set = false;
};
using HookStates = std::vector<HookState>;

// True when `service` holds an implementation of its own, not the interface's do-nothing base.
template <typename Interface>
bool HasOwnImplementation(const std::shared_ptr<Interface>& service) {
  return service != nullptr && typeid(*service) != typeid(Interface);
}

}  // namespace zovuduv::node
