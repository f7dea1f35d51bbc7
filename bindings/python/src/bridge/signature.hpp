#pragma once
// Signatures that inspect.signature reads, for the methods of nanobind
// classes (whose own function objects carry theirs only as text).

#include <nanobind/nanobind.h>

namespace orvane::bindings::bridge {

// With the lock held: replaces every public method of the nanobind class
// `cls` with a Python function that calls it and carries its signature
// (`__signature__`, from the method's own, its annotations resolved among
// the orvane modules registered so far and the names of `cls`'s module),
// its name and its docstring; and gives the class the signature of its
// constructor.
void give_signatures(nanobind::handle cls);

}  // namespace orvane::bindings::bridge
