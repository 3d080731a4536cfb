// The prologue of a wrapper in one call: each parameter is stated once, with
// its converter and destination, and parse_call binds the arguments, takes
// the object's access flag, then converts every given argument in signature
// order (omitted optional ones keep their destination's default):
//
//   AccessGuard guard;
//   F32Matrix x;
//   size_t max_iterations = 50;
//   if (!parse_call("fit_itq", args, nargs, kwnames, exclusive(guard, flag),
//                   {required("embeddings", x), optional("max_iterations", max_iterations)}))
//     return nullptr;
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "arrays.hpp"
#include "objects.hpp"

namespace zem::py {

struct Arg {
  const char* name;
  bool required;
  bool (*convert)(PyObject* obj, const char* name, void* dest);
  void* dest;
};

// An argument the wrapper inspects itself, borrowed for the call.
inline bool borrow_object(PyObject* obj, const char*, PyObject*& out) {
  out = obj;
  return true;
}

// The converter of each declared type.
template <class T>
struct DefaultConverter;
template <> struct DefaultConverter<PyObject*> { static constexpr auto fn = borrow_object; };
template <> struct DefaultConverter<uint64_t> { static constexpr auto fn = convert_u64; };
template <> struct DefaultConverter<uint32_t> { static constexpr auto fn = convert_u32; };
template <> struct DefaultConverter<float> { static constexpr auto fn = convert_f32; };
template <> struct DefaultConverter<bool> { static constexpr auto fn = convert_bool; };
template <> struct DefaultConverter<std::string> { static constexpr auto fn = convert_str; };
template <> struct DefaultConverter<F32Matrix> { static constexpr auto fn = convert_f32_matrix; };
template <> struct DefaultConverter<FloatRows> { static constexpr auto fn = convert_float_rows; };
template <> struct DefaultConverter<std::vector<uint32_t>> {
  static constexpr auto fn = convert_uint_list<uint32_t>;
};
template <> struct DefaultConverter<std::vector<uint64_t>> {
  static constexpr auto fn = convert_uint_list<uint64_t>;
};

template <auto F, class T>
bool erased_converter(PyObject* obj, const char* name, void* dest) {
  return F(obj, name, *static_cast<T*>(dest));
}

template <class T>
Arg required(const char* name, T& dest) {
  return {name, true, &erased_converter<DefaultConverter<T>::fn, T>, &dest};
}
template <class T>
Arg optional(const char* name, T& dest) {
  return {name, false, &erased_converter<DefaultConverter<T>::fn, T>, &dest};
}
// With a converter of its own (contiguous arrays, Arrow inputs ...).
template <auto F, class T>
Arg required(const char* name, T& dest) {
  return {name, true, &erased_converter<F, T>, &dest};
}
template <auto F, class T>
Arg optional(const char* name, T& dest) {
  return {name, false, &erased_converter<F, T>, &dest};
}

// Which flag to take, and how, between binding and converting.
struct FlagUse {
  AccessGuard* guard = nullptr;
  AccessFlag* flag = nullptr;
  Access access = Access::kShared;
};
inline FlagUse shared(AccessGuard& guard, AccessFlag& flag) {
  return {&guard, &flag, Access::kShared};
}
inline FlagUse exclusive(AccessGuard& guard, AccessFlag& flag) {
  return {&guard, &flag, Access::kExclusive};
}

// False with the exception of the first failure set: binding (TypeError
// naming the function and parameter), the flag (RuntimeError), or the
// converter of the argument.
bool parse_call(const char* func, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                FlagUse flag, std::initializer_list<Arg> params);
inline bool parse_call(const char* func, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, std::initializer_list<Arg> params) {
  return parse_call(func, args, nargs, kwnames, FlagUse{}, params);
}

}  // namespace zem::py
