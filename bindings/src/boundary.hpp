// The one boundary between Python and the core, by topic:
//   py_ref.hpp        strong references
//   arguments.hpp     argument binding, errors, scalar and sequence conversions
//   arrays.hpp        NumPy argument views and result arrays
//   arrow_import.hpp  Arrow C data interface import
//   objects.hpp       access flags, heap types, record objects
//   prologue.hpp      a wrapper's prologue in one call (parameters, flag, conversions)
//   core_call.hpp     running a core operation without the interpreter lock
//
// Every wrapper reads the same way:
//   bind -> take the access flag -> convert to plain views -> validate
//   -> call core (lock released) -> map its status -> build results.
#pragma once

#include "arguments.hpp"
#include "arrays.hpp"
#include "arrow_import.hpp"
#include "core_call.hpp"
#include "objects.hpp"
#include "prologue.hpp"
#include "py_ref.hpp"
