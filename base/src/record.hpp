#pragma once
// base::json: records declared once as a field table, read strictly and written pretty or compact.
//
//   struct Session { std::string id; std::optional<std::string> profile; uint32_t count = 0; };
//   template <> struct base::json::Record<Session> {
//     static constexpr std::string_view name = "Session";
//     static inline const auto fields = std::tuple{
//         required("id", &Session::id),        // absent: "missing field `id`"
//         optional("profile", &Session::profile),  // absent or null: none; written only when set
//         defaulted("count", &Session::count),  // absent: the struct's default; always written
//     };
//   };
//
// A field may read its value as a narrower type than its member holds
// (`defaulted("round", &F::round).read_as<uint32_t>()`), and a record may write the members of a
// nested record in line with its own (`flattened(&Item::question)`); such a record is only
// written.
//   Session s = base::json::from_json<Session>(text);
//   std::string file = base::json::to_pretty(s);
//
// Unknown keys are skipped (and so lost on the next write); a key twice fails with
// "duplicate field `x`"; required fields are checked in table order. A record whose table also
// says `static constexpr bool positional = true;` reads a JSON array of its values in table
// order as well (older writers of the converge records produced that form). Types with a Codec
// specialization can appear as field values; enums get one through EnumNames.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/src/json_reader.hpp"
#include "base/src/json_writer.hpp"
#include "base/src/time.hpp"

namespace base::json {

// Reads and writes one C++ type. Specialize with:
//   static constexpr std::string_view expected;  // for "invalid type: ..., expected <this>"
//   static void read(JsonReader&, T&);
//   static void write(JsonWriter&, const T&);
template <class T, class Enable = void>
struct Codec;

// A record's field table; see the top of this file.
template <class T>
struct Record;

// An enum's names, for enums written as strings:
//   template <> struct EnumNames<Severity> {
//     static constexpr std::string_view name = "Severity";
//     static constexpr std::array<std::pair<Severity, std::string_view>, 2> names{{...}};
//   };
template <class E>
struct EnumNames;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class E>
concept IsNamedEnum = std::is_enum_v<E> && requires {
  EnumNames<E>::names;
};

// ---- Field descriptors -----------------------------------------------------------------------

enum class Presence { Required, Defaulted };
enum class Output { Always, WhenSet };

template <class T, class M>
struct Field {
  using Owner = T;
  using Member = M;
  std::string_view key;
  M T::*member;
  Presence presence;
  Output output;
  // The value an absent key reads as, when it is not the struct's own default.
  std::optional<M> absent_value = std::nullopt;
  // When set and true for a value, the key is left out on writing.
  bool (*skip_when)(const M&) = nullptr;
  // When set, reads the value in place of the member type's own codec.
  void (*reader)(JsonReader&, M&) = nullptr;

  Field absent(M value) const {
    Field f = *this;
    f.absent_value = std::move(value);
    return f;
  }
  Field skip_if(bool (*pred)(const M&)) const {
    Field f = *this;
    f.skip_when = pred;
    return f;
  }
  // Reads the value as a `Narrow` (its range and its "expected" text), then widens it.
  template <class Narrow>
  Field read_as() const;
};

// The members of the nested record `M`, written in line with the outer record's own as if they
// were declared there, in M's table order.
template <class T, class M>
struct Flattened {
  using Owner = T;
  using Member = M;
  M T::*member;
};
template <class T, class M>
Flattened<T, M> flattened(M T::*member) {
  return {member};
}

// Must be present; always written.
template <class T, class M>
Field<T, M> required(std::string_view key, M T::*member) {
  return {key, member, Presence::Required, Output::Always};
}
// Takes the struct's default (or .absent(v)) when absent; always written.
template <class T, class M>
Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::Defaulted, Output::Always};
}
// None when absent or null; written only when it holds a value.
template <class T, class M>
Field<T, std::optional<M>> optional(std::string_view key, std::optional<M> T::*member) {
  return {key, member, Presence::Defaulted, Output::WhenSet};
}
// None when absent or null; always written, as null when none.
template <class T, class M>
Field<T, std::optional<M>> nullable(std::string_view key, std::optional<M> T::*member) {
  return {key, member, Presence::Defaulted, Output::Always};
}

// ---- Scalars ------------------------------------------------------------------------------

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  static void read(JsonReader& r, std::string& out) { out = r.read_string(expected); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  static void read(JsonReader& r, bool& out) { out = r.read_bool(expected); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<I, int8_t>)
    return "i8";
  else if constexpr (std::is_same_v<I, int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<I, int32_t>)
    return "i32";
  else
    return "i64";
}
}  // namespace detail

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static constexpr std::string_view expected = detail::int_name<I>();
  static void read(JsonReader& r, I& out) {
    if constexpr (std::is_unsigned_v<I>) {
      out = static_cast<I>(r.read_unsigned(std::numeric_limits<I>::max(), expected));
    } else {
      out = static_cast<I>(
          r.read_signed(std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), expected));
    }
  }
  static void write(JsonWriter& w, I v) {
    if constexpr (std::is_unsigned_v<I>)
      w.unsigned_int(v);
    else
      w.signed_int(v);
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  static void read(JsonReader& r, double& out) { out = r.read_double(expected); }
  static void write(JsonWriter& w, double v) { w.f64(v); }
};

// Times are RFC 3339 texts, written in UTC with "Z".
template <>
struct Codec<Time> {
  static constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
  static void read(JsonReader& r, Time& out) {
    std::string text = r.read_string(expected);
    auto t = parse_rfc3339(text);
    if (!t) r.fail(t.error());
    out = *t;
  }
  static void write(JsonWriter& w, Time v) { w.string(format_rfc3339(v)); }
};

// Any JSON value, kept as it is.
template <>
struct Codec<nlohmann::json> {
  static constexpr std::string_view expected = "any valid JSON value";
  static void read(JsonReader& r, nlohmann::json& out) { out = r.read_value(); }
  static void write(JsonWriter& w, const nlohmann::json& v) { w.value(v); }
};

// ---- Containers ---------------------------------------------------------------------------

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view expected = Codec<T>::expected;
  static void read(JsonReader& r, std::optional<T>& out) {
    if (r.take_null()) {
      out.reset();
      return;
    }
    T value{};
    Codec<T>::read(r, value);
    out = std::move(value);
  }
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v)
      Codec<T>::write(w, *v);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static void read(JsonReader& r, std::vector<T>& out) {
    out.clear();
    r.begin_array(expected);
    while (r.next_element()) {
      out.emplace_back();
      Codec<T>::read(r, out.back());
    }
  }
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

// A JSON object with text keys, iterated in ascending key order. A key twice keeps the last value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expected = "a map";
  static void read(JsonReader& r, std::map<std::string, T>& out) {
    out.clear();
    r.begin_object(expected);
    std::string key;
    while (r.next_key(key)) {
      r.colon();
      T value{};
      Codec<T>::read(r, value);
      out.insert_or_assign(key, std::move(value));
    }
  }
  static void write(JsonWriter& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// ---- Enums written as their names ------------------------------------------------------------

// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "expected `a`", "expected `a` or `b`").
template <size_t N>
std::string unknown_variant(std::string_view value, const std::array<std::string_view, N>& names) {
  std::string out = fmt::format("unknown variant `{}`, ", value);
  if (N == 0) return out + "there are no variants";
  if (N == 1) return out + fmt::format("expected `{}`", names[0]);
  if (N == 2) return out + fmt::format("expected `{}` or `{}`", names[0], names[1]);
  out += "expected one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

template <IsNamedEnum E>
std::string_view enum_name(E value) {
  for (const auto& [v, n] : EnumNames<E>::names) {
    if (v == value) return n;
  }
  return {};
}

template <IsNamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& [v, n] : EnumNames<E>::names) {
    if (n == name) return v;
  }
  return std::nullopt;
}

template <IsNamedEnum E>
std::string unknown_variant_of(std::string_view value) {
  constexpr size_t N = EnumNames<E>::names.size();
  std::array<std::string_view, N> names{};
  for (size_t i = 0; i < N; ++i) names[i] = EnumNames<E>::names[i].second;
  return unknown_variant(value, names);
}

template <IsNamedEnum E>
struct Codec<E> {
  static constexpr std::string_view expected = "variant identifier";
  static void read(JsonReader& r, E& out) {
    std::string text = r.read_string(expected);
    auto v = enum_from_name<E>(text);
    if (!v) r.fail(unknown_variant_of<E>(text));
    out = *v;
  }
  static void write(JsonWriter& w, E v) { w.string(enum_name(v)); }
};

// ---- Records --------------------------------------------------------------------------------

template <class T, class M>
template <class Narrow>
Field<T, M> Field<T, M>::read_as() const {
  Field f = *this;
  f.reader = [](JsonReader& r, M& out) {
    Narrow value{};
    Codec<Narrow>::read(r, value);
    out = value;
  };
  return f;
}

namespace detail {
template <class F>
inline constexpr bool is_flattened = false;
template <class T, class M>
inline constexpr bool is_flattened<Flattened<T, M>> = true;

template <class T>
constexpr auto field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Record<T>::fields)>>;
}

template <class Tuple, class Fn, size_t... I>
void for_each_field(const Tuple& t, Fn&& fn, std::index_sequence<I...>) {
  (fn(std::get<I>(t), std::integral_constant<size_t, I>{}), ...);
}

template <class T, class Fn>
void for_each_field(Fn&& fn) {
  const auto& fields = Record<T>::fields;
  for_each_field(fields, fn, std::make_index_sequence<field_count<T>()>{});
}

template <class T>
constexpr bool any_flattened() {
  using Fields = std::decay_t<decltype(Record<T>::fields)>;
  return []<size_t... I>(std::index_sequence<I...>) {
    return (is_flattened<std::tuple_element_t<I, Fields>> || ...);
  }
  (std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class F, class M>
void read_field(const F& field, JsonReader& r, M& out) {
  if (field.reader)
    field.reader(r, out);
  else
    Codec<M>::read(r, out);
}

template <class M>
bool is_unset(const M& value) {
  if constexpr (requires { value.has_value(); })
    return !value.has_value();
  else
    return false;
}
}  // namespace detail

template <IsRecord T>
struct Codec<T> {
  static inline const std::string expected_text = "struct " + std::string(Record<T>::name);
  static constexpr std::string_view expected = Record<T>::name;

  static void read(JsonReader& r, T& out) {
    static_assert(!detail::any_flattened<T>(), "a record with flattened members is only written");
    constexpr size_t N = detail::field_count<T>();
    if constexpr (requires { Record<T>::positional; }) {
      if (Record<T>::positional && r.peek() == JsonReader::Kind::Array) {
        read_positional(r, out);
        return;
      }
    }
    std::array<bool, N> seen{};
    r.begin_object(expected_text);
    std::string key;
    while (r.next_key(key)) {
      bool matched = false;
      detail::for_each_field<T>([&](const auto& field, auto index) {
        if (matched || field.key != key) return;
        matched = true;
        if (seen[index]) r.fail(fmt::format("duplicate field `{}`", field.key));
        seen[index] = true;
        r.colon();
        detail::read_field(field, r, out.*(field.member));
      });
      if (!matched) {
        r.colon();
        r.skip_value();
      }
    }
    detail::for_each_field<T>([&](const auto& field, auto index) {
      if (seen[index]) return;
      if (field.presence == Presence::Required) {
        r.fail(fmt::format("missing field `{}`", field.key));
      }
      if (field.absent_value) out.*(field.member) = *field.absent_value;
    });
  }

  // How many of the fields, from the first, the array form holds: all of them unless the table
  // says `static constexpr size_t positional_fields = n;` (fields added after the form was fixed).
  static constexpr size_t positional_count() {
    if constexpr (requires { Record<T>::positional_fields; })
      return Record<T>::positional_fields;
    else
      return detail::field_count<T>();
  }

  // The values in table order; values missing at the end take their defaults, and a missing
  // required one fails with "invalid length N, expected struct T with M elements". Fields past
  // the array form keep their defaults.
  static void read_positional(JsonReader& r, T& out) {
    constexpr size_t N = positional_count();
    r.begin_array(expected_text);
    size_t count = 0;
    bool ended = false;
    detail::for_each_field<T>([&](const auto& field, auto index) {
      if (index >= N) return;
      if (!ended && r.next_element()) {
        detail::read_field(field, r, out.*(field.member));
        ++count;
        return;
      }
      ended = true;
      if (field.presence == Presence::Required) {
        r.fail(fmt::format("invalid length {}, expected {} with {} element{}", count, expected_text,
                           N, N == 1 ? "" : "s"));
      }
      if (field.absent_value) out.*(field.member) = *field.absent_value;
    });
    if (!ended && r.next_element()) r.fail("trailing characters");
  }

  static void write(JsonWriter& w, const T& v) {
    w.begin_object();
    write_members(w, v);
    w.end_object();
  }

  // The keys and values of the record, without the braces around them.
  static void write_members(JsonWriter& w, const T& v) {
    detail::for_each_field<T>([&](const auto& field, auto) {
      using F = std::decay_t<decltype(field)>;
      using M = typename F::Member;
      const auto& value = v.*(field.member);
      if constexpr (detail::is_flattened<F>) {
        Codec<M>::write_members(w, value);
      } else {
        if (field.output == Output::WhenSet && detail::is_unset(value)) return;
        if (field.skip_when && field.skip_when(value)) return;
        w.key(field.key);
        Codec<M>::write(w, value);
      }
    });
  }
};

// ---- Entry points ---------------------------------------------------------------------------

// Reads one whole JSON text as a T; only whitespace may follow the value. Throws JsonError.
template <class T>
T from_json(std::string_view text) {
  JsonReader r(text);
  T out{};
  Codec<T>::read(r, out);
  r.finish();
  return out;
}

// Reads a T from a JSON value (by its compact text, so the same rules and messages apply). The
// value has no text of its own, so a failure is a JsonError without a place.
template <class T>
T from_value(const nlohmann::json& value) {
  try {
    return from_json<T>(to_compact_json(value));
  } catch (const JsonError& e) {
    throw JsonError(e.reason());
  }
}

template <class T>
std::string to_pretty(const T& value) {
  JsonWriter w(true);
  Codec<T>::write(w, value);
  return w.take();
}

template <class T>
std::string to_compact(const T& value) {
  JsonWriter w(false);
  Codec<T>::write(w, value);
  return w.take();
}

// A T as a JSON value (objects then hold their keys sorted).
template <class T>
nlohmann::json to_value(const T& value) {
  return nlohmann::json::parse(to_compact(value));
}

}  // namespace base::json
