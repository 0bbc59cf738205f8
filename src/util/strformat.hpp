#pragma once
// printf-style formatting with the verbs the bridge's messages use:
//   %s text, %d decimal, %t true/false, %v default form, %x/%X hexadecimal, %% a percent sign,
//   with an optional '0' flag and width ("%08X", "%016X").
// Arguments are taken by value into a small variant, so any mix of texts, integers and booleans works
// and a mismatch between verb and argument never reads past the argument list.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tsb {

struct FmtArg {
  std::variant<std::string, std::int64_t, std::uint64_t, bool, double> value;

  FmtArg(std::string_view s) : value(std::string(s)) {}
  FmtArg(const std::string& s) : value(s) {}
  FmtArg(const char* s) : value(std::string(s ? s : "")) {}
  FmtArg(bool b) : value(b) {}
  FmtArg(double d) : value(d) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>) FmtArg(T v)
      : value(static_cast<std::int64_t>(v)) {}
  template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>) FmtArg(T v)
      : value(static_cast<std::uint64_t>(v)) {}
  // Anything with a message() (an Error) prints its message.
  template <class T>
  requires requires(const T& t) {
    { t.message() } -> std::convertible_to<std::string>;
  }
  FmtArg(const T& e) : value(std::string(e.message())) {}
};

std::string formatv(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string format(std::string_view fmt, A&&... args) {
  return formatv(fmt, std::vector<FmtArg>{FmtArg(std::forward<A>(args))...});
}

// "0x%08X" and "0x%016X", the forms of return codes / interface handles and transaction handles.
std::string hex8(std::uint32_t v);
std::string hex16(std::uint64_t v);

}  // namespace tsb
