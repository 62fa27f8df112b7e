#pragma once
// The one reader and writer of records whose members are listed once with BOOST_DESCRIBE_STRUCT.
//
// The writer puts the listed members out in declaration order: an empty optional as null, a list
// as an array, an enumeration as its id, a record as its own object. The reader is the strict
// one of json.hpp: members in any order, unknown ones skipped, a required member missing refused
// ("missing field `name`"), an optional one absent or null read as empty.
//
// What a field list cannot say, a record's namespace says in one function found beside it:
//
//   constexpr json::Form json_form(const Record*) { return {.what = "a contender", ...}; }
//
// and a record that checks a member the moment it is read (so that the first fault found is the
// same one a hand-written reader would find) declares   void json_check(const Record&, std::string_view member);
//
// An enumeration E is written as json_id(e) and read by json_enum(v, (E*)nullptr), both beside it.

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/json.hpp"

namespace mv::json {

// How a record's members are read and written; a record says it with an overload json_form(const R*)
// found by argument lookup. The member names are checked against the record when it is built.
struct Form {
  // How the reader names the record in "invalid type: ..., expected {what}".
  const char* what = "a map";
  // Space-separated members read with their declared default when absent or null.
  std::string_view defaulted = {};
  // Space-separated members read with their declared default only when absent (null is refused).
  std::string_view defaulted_if_absent = {};
  // Space-separated members left out of the text when empty (an optional) or false (a boolean).
  std::string_view omitted = {};
  // Space-separated members the record keeps for its own side only: never written, and left at
  // their declared default when read.
  std::string_view unsent = {};
};

// The form of a record that declares none: every member required, nothing omitted.
constexpr Form json_form(const void*) { return {}; }

namespace record_detail {
// The reader's and writer's compile-time helpers, for this header's templates alone.
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
template <class T>
inline constexpr bool described = boost::describe::has_describe_members<T>::value;
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
inline constexpr bool always_false = false;
constexpr bool listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    const std::size_t end = list.find(' ');
    if (list.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return false;
}
template <class T>
constexpr Form form_of() {
  return json_form(static_cast<const T*>(nullptr));
}

// Whether a record's member goes on the wire: not unsent, and not an empty optional or a false the
// form omits. The tree and the written text leave out the same members.
template <class M>
bool is_written(const Form& form, std::string_view name, const M& m) {
  if (listed(form.unsent, name)) return false;
  if constexpr (is_optional<M>::value || std::is_same_v<M, bool>) {
    if (!m && listed(form.omitted, name)) return false;
  }
  return true;
}

// Whether every name in a space-separated list is a listed member (a misspelt one would
// otherwise be ignored without a word).
template <class T>
constexpr bool all_members(std::string_view list) {
  while (!list.empty()) {
    const std::size_t end = list.find(' ');
    const std::string_view word = list.substr(0, end);
    bool found = false;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { found = found || word == d.name; });
    if (!found) return false;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return true;
}
template <class T>
constexpr bool form_names_members() {
  constexpr Form f = form_of<T>();
  return all_members<T>(f.defaulted) && all_members<T>(f.defaulted_if_absent) && all_members<T>(f.omitted) &&
         all_members<T>(f.unsent);
}

}  // namespace record_detail

// The record's listed members as an ordered JSON object, in declaration order.
template <class T>
Ordered write_record(const T& record);

// A value as JSON: a record (its to_json(), or its listed members), an optional (null when
// empty), a list, a map of strings, an enumeration (its id), a string, a number or a JSON value.
// Command results and channel messages are written by it too.
template <class T>
Ordered to_value(const T& v) {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, Ordered>) {
    return v;
  } else if constexpr (std::is_same_v<T, Value>) {
    return to_ordered(v);
  } else if constexpr (requires { v.to_json(); }) {
    return to_value(v.to_json());
  } else if constexpr (is_optional<T>::value) {
    return v ? to_value(*v) : Ordered(nullptr);
  } else if constexpr (is_vector<T>::value) {
    Ordered a = Ordered::array();
    for (const auto& e : v) a.push_back(to_value<typename T::value_type>(e));
    return a;
  } else if constexpr (is_string_map<T>::value) {
    Ordered o = Ordered::object();
    for (const auto& [k, e] : v) o[k] = to_value(e);
    return o;
  } else if constexpr (std::is_enum_v<T>) {
    return Ordered(json_id(v));
  } else if constexpr (described<T>) {
    return write_record(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return f32_value(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                       std::is_same_v<T, const char*> || std::is_arithmetic_v<T>) {
    return Ordered(v);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return nullptr;
  } else {
    static_assert(always_false<T>, "a value written as JSON needs a to_json() member or a member list");
  }
}

// The record's members, in declaration order, into `o` (which may hold members already).
template <class T>
void write_members(Ordered& o, const T& record) {
  static_assert(record_detail::form_names_members<T>(), "the record's json_form names a member it does not list");
  constexpr Form form = record_detail::form_of<T>();
  boost::mp11::mp_for_each<record_detail::Members<T>>([&](auto d) {
    const auto& m = record.*d.pointer;
    if (!record_detail::is_written(form, d.name, m)) return;
    o[d.name] = to_value(m);
  });
}

// Writes every listed member in order (one named in `omitted` only when it is set, or true).
template <class T>
Ordered write_record(const T& record) {
  Ordered o = Ordered::object();
  write_members(o, record);
  return o;
}

// Reads the record's members from an object (the caller has made the Fields); throws DecodeError.
template <class T>
void read_members(const Fields& f, T& out) {
  static_assert(record_detail::form_names_members<T>(), "the record's json_form names a member it does not list");
  constexpr Form form = record_detail::form_of<T>();
  boost::mp11::mp_for_each<record_detail::Members<T>>([&](auto d) {
    if (record_detail::listed(form.unsent, d.name)) return;
    auto& m = out.*d.pointer;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (record_detail::is_optional<M>::value) {
      m = f.opt<typename M::value_type>(d.name);
    } else {
      if (record_detail::listed(form.defaulted, d.name)) {
        if (auto v = f.opt<M>(d.name)) m = std::move(*v);
      } else if (record_detail::listed(form.defaulted_if_absent, d.name)) {
        if (const Ordered* v = f.find(d.name)) m = Codec<M>::read(*v);
      } else {
        m = f.req<M>(d.name);
      }
    }
    if constexpr (requires { json_check(out, std::string_view(d.name)); }) json_check(out, std::string_view(d.name));
  });
}

// Throws DecodeError ("invalid type: ..., expected {Form::what}" or "missing field `name`").
template <class T>
T read_record(const Ordered& v) {
  const Fields f(v, record_detail::form_of<T>().what);
  T out{};
  read_members(f, out);
  return out;
}

// The listed member names in declaration order.
template <class T>
auto member_names() {
  using L = record_detail::Members<T>;
  std::array<const char*, boost::mp11::mp_size<L>::value> names{};
  std::size_t i = 0;
  boost::mp11::mp_for_each<L>([&](auto d) { names[i++] = d.name; });
  return names;
}

// Described records without a from_json of their own read through read_record.
// The formatter cannot read a requires-expression inside a template argument.
// clang-format off
template <class T>
struct Codec<T, std::enable_if_t<record_detail::described<T> &&
                                 !requires(const Ordered& v) { T::from_json(v); }>> {
  static T read(const Ordered& v) { return read_record<T>(v); }
};
// clang-format on

// An enum listed with BOOST_DESCRIBE_ENUM reads from its enumerator's name.
template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
  static E read(const Ordered& v) { return json_enum(v, static_cast<E*>(nullptr)); }
};

}  // namespace mv::json
