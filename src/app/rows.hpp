#pragma once
// The one binder between records and SQLite rows. The members a record lists with
// BOOST_DESCRIBE_STRUCT are its columns, in order: read_row reads the current row from column
// `first` on into them, bind_row binds them to ?1, ?2, ... A member of a kind no column holds (a
// list of records, say) is no column: it is skipped and takes no place.
//
// Column kinds:
//   std::string               TEXT, read by column_text (NULL, a number or a blob is a failure)
//   std::optional<X>          NULL, or X
//   std::int64_t              INTEGER
//   bool                      INTEGER; any non-zero value is true; written 1 or 0
//   std::uint32_t             INTEGER of 0 .. 2^32-1; any other fails
//   std::uint64_t             INTEGER; a negative one reads as 0; written capped at the largest INTEGER
//   double                    REAL (an INTEGER reads as its value)
//   std::vector<std::string>  TEXT holding a JSON array of strings; anything unreadable reads as
//                             none, elements that are not strings are left out
//   an enumeration E          TEXT: written db_text(e), read db_enum(text, (E*)nullptr), both beside E
//
// Failures throw (SQLite::Exception or std::runtime_error) for the caller to turn into its
// sentence. A record whose integers must be stored as integers declares beside it
//   constexpr app::RowForm db_form(const Record*) { return {.strict_integers = true}; }
// and a value of another kind then throws RowError "{member} is not an integer".

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "app/database.hpp"
#include "base/json.hpp"

namespace mv::app {

// How a record's columns are read: a record says it with an overload db_form(const R*).
struct RowForm {
  bool strict_integers = false;
};

// The form of a record that declares none: integers read as SQLite converts them.
constexpr RowForm db_form(const void*) { return {}; }

// A stored value of the wrong kind in a record with strict integers.
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace row_detail {

// The binder's per-type column readers and writers, for this header's templates alone. A read
// with strict integers throws RowError for a stored value of the wrong kind.
template <class T>
struct Column {
  static constexpr bool is_column = false;
};
struct Place {
  SQLite::Statement& st;
  int index;
  const char* member;
  bool strict;

  // The column; integer() throws RowError when strict and the stored value is no integer.
  SQLite::Column column() const { return st.getColumn(index); }
  std::int64_t integer() const {
    const SQLite::Column c = column();
    if (strict && !c.isInteger()) throw RowError(std::string(member) + " is not an integer");
    return c.getInt64();
  }
};
template <>
struct Column<std::string> {
  static constexpr bool is_column = true;
  static std::string read(const Place& p) { return column_text(p.st, p.index); }
  static void bind(SQLite::Statement& st, int i, const std::string& v) { st.bind(i, v); }
};
template <>
struct Column<std::int64_t> {
  static constexpr bool is_column = true;
  static std::int64_t read(const Place& p) { return p.integer(); }
  static void bind(SQLite::Statement& st, int i, std::int64_t v) { st.bind(i, v); }
};
template <>
struct Column<bool> {
  static constexpr bool is_column = true;
  static bool read(const Place& p) { return p.integer() != 0; }
  static void bind(SQLite::Statement& st, int i, bool v) { st.bind(i, v ? 1 : 0); }
};
template <>
struct Column<std::uint32_t> {
  static constexpr bool is_column = true;
  static std::uint32_t read(const Place& p) {
    const std::int64_t v = p.integer();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
      throw std::runtime_error("value " + std::to_string(v) + " of column " + std::to_string(p.index) +
                               " is out of range for u32");
    return static_cast<std::uint32_t>(v);
  }
  static void bind(SQLite::Statement& st, int i, std::uint32_t v) { st.bind(i, static_cast<std::int64_t>(v)); }
};
template <>
struct Column<std::uint64_t> {
  static constexpr bool is_column = true;
  static std::uint64_t read(const Place& p) {
    const std::int64_t v = p.integer();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  static void bind(SQLite::Statement& st, int i, std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    st.bind(i, static_cast<std::int64_t>(v > kMax ? kMax : v));
  }
};
template <>
struct Column<double> {
  static constexpr bool is_column = true;
  static double read(const Place& p) { return p.column().getDouble(); }
  static void bind(SQLite::Statement& st, int i, double v) { st.bind(i, v); }
};
template <>
struct Column<std::vector<std::string>> {
  static constexpr bool is_column = true;
  static std::vector<std::string> read(const Place& p) {
    std::vector<std::string> out;
    try {
      const auto v = json::Value::parse(column_text(p.st, p.index));
      if (v.is_array())
        for (const auto& e : v)
          if (e.is_string()) out.push_back(e.get<std::string>());
    } catch (const std::exception&) { out.clear(); }
    return out;
  }
  static void bind(SQLite::Statement& st, int i, const std::vector<std::string>& v) {
    st.bind(i, json::write(json::Ordered(v)));
  }
};
template <class X>
struct Column<std::optional<X>> {
  static constexpr bool is_column = Column<X>::is_column;
  static std::optional<X> read(const Place& p) {
    if (p.column().isNull()) return std::nullopt;
    return Column<X>::read(p);
  }
  static void bind(SQLite::Statement& st, int i, const std::optional<X>& v) {
    if (v) Column<X>::bind(st, i, *v);
    else st.bind(i);
  }
};
template <class E>
requires std::is_enum_v<E>
struct Column<E> {
  static constexpr bool is_column = true;
  static E read(const Place& p) { return db_enum(column_text(p.st, p.index), static_cast<E*>(nullptr)); }
  static void bind(SQLite::Statement& st, int i, E v) { st.bind(i, std::string(db_text(v))); }
};
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
template <class T>
using MemberType = std::remove_cvref_t<T>;

}  // namespace row_detail

// The current row, from column `first` on, as a record.
template <class T>
T read_row(SQLite::Statement& st, int first = 0) {
  constexpr RowForm form = db_form(static_cast<const T*>(nullptr));
  T out{};
  int i = first;
  boost::mp11::mp_for_each<row_detail::Members<T>>([&](auto d) {
    using M = row_detail::MemberType<decltype(out.*d.pointer)>;
    if constexpr (row_detail::Column<M>::is_column) {
      out.*d.pointer = row_detail::Column<M>::read(row_detail::Place{st, i++, d.name, form.strict_integers});
    }
  });
  return out;
}

// Binds the record's columns to ?1, ?2, ..., leaving out its first `skip` members (a key the
// database gives, say).
template <class T>
void bind_row(SQLite::Statement& st, const T& record, int skip = 0) {
  int member = 0, i = 1;
  boost::mp11::mp_for_each<row_detail::Members<T>>([&](auto d) {
    using M = row_detail::MemberType<decltype(record.*d.pointer)>;
    if constexpr (row_detail::Column<M>::is_column) {
      if (member++ >= skip) row_detail::Column<M>::bind(st, i++, record.*d.pointer);
    }
  });
}

}  // namespace mv::app
