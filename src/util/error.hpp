#pragma once
// Failures travel as values: a short lower-case text, optionally wrapping an underlying failure, and
// optionally of a kind that a higher layer tells apart from the rest (the device request's kinds live with
// the device request, in device/request_error.hpp).
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace tsb {

class Error {
 public:
  // How the failure is made: a text of its own, or a prefix before an underlying failure.
  enum class Kind { Plain, Wrapped };

  // A plain failure text.
  static Error plain(std::string text) { return Error(Kind::Plain, std::move(text), {}); }
  // "prefix: inner" where prefix ends before the ": %w" of its format, keeping the inner failure. The
  // wrapped failure is not of the inner one's kind.
  static Error wrap(std::string prefix, Error inner) {
    Error e(Kind::Wrapped, prefix + ": " + inner.message_, {});
    e.inner_ = std::make_shared<Error>(std::move(inner));
    return e;
  }
  // A plain failure of the kind `kind`, an enumerator of the layer that tells it apart; `field` names what
  // it is about (a member, an export).
  template <class E>
  requires std::is_enum_v<E>
  static Error typed(E kind, std::string text, std::string field = {}) {
    Error e(Kind::Plain, std::move(text), std::move(field));
    e.kindType_ = &typeid(E);
    e.kindValue_ = static_cast<long long>(kind);
    return e;
  }
  // The same failure with its text behind a prefix ("prefix: text"), keeping its kind and field.
  Error prefixed(std::string_view prefix) const {
    Error e = *this;
    e.message_ = std::string(prefix) + ": " + message_;
    return e;
  }

  Kind kind() const { return kind_; }
  // The kind given to typed(), when it is an enumerator of E; nullopt for every other failure.
  template <class E>
  requires std::is_enum_v<E> std::optional<E> kindAs()
  const {
    if (kindType_ == nullptr || *kindType_ != typeid(E)) return std::nullopt;
    return static_cast<E>(kindValue_);
  }
  const std::string& message() const { return message_; }
  // What a typed failure is about, as given to typed(); empty for the others.
  const std::string& field() const { return field_; }
  const Error* inner() const { return inner_.get(); }

 private:
  Error(Kind k, std::string msg, std::string field) : kind_(k), message_(std::move(msg)), field_(std::move(field)) {}
  Kind kind_;
  std::string message_;
  std::string field_;
  std::shared_ptr<Error> inner_;
  const std::type_info* kindType_ = nullptr;
  long long kindValue_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error::plain(std::move(text))); }

}  // namespace tsb
