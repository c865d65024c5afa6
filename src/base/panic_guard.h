// The one guard every long-running task and every session runs in: our code does not throw,
// but the standard library may (allocation, a bad access through .at()), and such a fault must
// end only the task it happened in.
#pragma once

#include <functional>
#include <string_view>

namespace hivrel {

// Runs `fn`; a fault that unwinds out of it is stopped here and logged as the pieces
// "Panic in ", label, ": ", the fault, a line feed and the stack. Returns normally either way.
void recoverPanic(std::string_view label, const std::function<void()>& fn);
// The same, logged as the pieces `prefix`, the fault, a line feed and the stack.
void recoverFault(std::string_view prefix, const std::function<void()>& fn);

}  // namespace hivrel
