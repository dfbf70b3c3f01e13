// The outcomes of applying a Val plan to one value: accepted (with the converted value), declined (the
// field's own Python code must judge it), rejected (the value is certainly one of the field's built-in
// failures, named by its error key), converted (the value is converted, but one of the field's
// validators may refuse it: they must run in Python), an error detail (a nested serializer's complete
// errors) and error (a Python exception is set, as tools::Lookup::Error).
#pragma once

#include <cstdint>
#include <utility>

#include "tools/ref.hpp"

namespace validate {

// The built-in failures that a plan can name for certain, each the key of the field's error_messages
// that DRF's field fails with (its text is the interned name of the same spelling, tools::Names).
enum class ErrorKey : uint8_t {
  Required,
  Null,
  Blank,
  Invalid,
  InvalidChoice,
  MaxDigits,
  MaxDecimalPlaces,
  MaxWholeDigits,
  MaxStringLength,
};

class Outcome {
 public:
  enum class Kind : uint8_t { Accepted, Declined, Rejected, Converted, ErrorDetail, Error };

  // Accepted with `value`; an empty Ref means the making of the value failed (exception set).
  [[nodiscard]] static Outcome accept(tools::Ref value) noexcept {
    Outcome out(value ? Kind::Accepted : Kind::Error);
    out.value_ = std::move(value);
    return out;
  }
  // Accepted with a new reference to a borrowed object.
  [[nodiscard]] static Outcome accept_borrowed(PyObject* value) noexcept { return accept(tools::Ref::borrow(value)); }
  // No exception may be pending: a decline never carries one.
  [[nodiscard]] static Outcome decline() noexcept { return Outcome(Kind::Declined); }
  // The exception at hand is the outcome.
  [[nodiscard]] static Outcome error() noexcept { return Outcome(Kind::Error); }
  // The field fails with `key`; DRF formats its message with the one keyword argument `arg_name` =
  // `arg` (borrowed) when `arg_name` is given, else with none.
  [[nodiscard]] static Outcome reject(ErrorKey key, const char* arg_name = nullptr, PyObject* arg = nullptr) noexcept {
    Outcome out(Kind::Rejected);
    out.key_ = key;
    out.arg_name_ = arg_name;
    out.value_ = arg ? tools::Ref::borrow(arg) : tools::Ref();
    return out;
  }
  // As `reject`, with an owned argument; an empty `arg` means its making failed (exception set).
  [[nodiscard]] static Outcome reject_owned(ErrorKey key, const char* arg_name, tools::Ref arg) noexcept {
    if (!arg) return error();
    Outcome out(Kind::Rejected);
    out.key_ = key;
    out.arg_name_ = arg_name;
    out.value_ = std::move(arg);
    return out;
  }
  // Converted to `value`, which the field's validators must still judge; an empty Ref means the making
  // of the value failed (exception set).
  [[nodiscard]] static Outcome convert(tools::Ref value) noexcept {
    Outcome out(value ? Kind::Converted : Kind::Error);
    out.value_ = std::move(value);
    return out;
  }

  // Failed with `detail`, the complete error detail of the field (a nested serializer's errors, which its
  // parent reports as they are); an empty Ref means its making failed (exception set).
  [[nodiscard]] static Outcome error_detail(tools::Ref detail) noexcept {
    Outcome out(detail ? Kind::ErrorDetail : Kind::Error);
    out.value_ = std::move(detail);
    return out;
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool accepted() const noexcept { return kind_ == Kind::Accepted; }
  [[nodiscard]] bool is_error() const noexcept { return kind_ == Kind::Error; }
  // The converted value of an accepted or converted outcome, the detail of an error-detail outcome, or the
  // argument of a rejection (moved out).
  [[nodiscard]] tools::Ref take() noexcept { return std::move(value_); }
  [[nodiscard]] ErrorKey key() const noexcept { return key_; }
  [[nodiscard]] const char* arg_name() const noexcept { return arg_name_; }
  [[nodiscard]] PyObject* arg() const noexcept { return value_.get(); }

 private:
  explicit Outcome(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  ErrorKey key_ = ErrorKey::Invalid;
  const char* arg_name_ = nullptr;
  tools::Ref value_;
};

}  // namespace validate
