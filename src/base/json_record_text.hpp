#pragma once
// Records written as text without a tree of the whole record: for answers that hold a long list
// (a stored run's 10,000 events, its flight record's steps), whose one tree took several times as
// long to build, copy, write and free as reading the run did.

#include <string>
#include <type_traits>

#include "base/json.hpp"
#include "base/json_append.hpp"
#include "base/json_record.hpp"

namespace mv::json {

// The record's compact JSON text, byte for byte what write(write_record(record)) gives, each
// member's tree built, written and freed on its own and a list member's element by element.
// Hand it to a command's answer through json::written.
template <class T>
std::string write_record_text(const T& record) {
  static_assert(record_detail::form_names_members<T>(), "the record's json_form names a member it does not list");
  constexpr Form form = record_detail::form_of<T>();
  std::string out = "{";
  boost::mp11::mp_for_each<record_detail::Members<T>>([&](auto d) {
    // The same members in the same order as write_members puts into its tree.
    const auto& m = record.*d.pointer;
    if (!record_detail::is_written(form, d.name, m)) return;
    using M = std::remove_cvref_t<decltype(m)>;
    if (out.size() > 1) out += ',';
    append_string(out, d.name);
    out += ':';
    if constexpr (record_detail::is_vector<M>::value) {
      out += '[';
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i > 0) out += ',';
        out += write(to_value<typename M::value_type>(m[i]));
      }
      out += ']';
    } else {
      out += write(to_value(m));
    }
  });
  out += '}';
  return out;
}

}  // namespace mv::json
