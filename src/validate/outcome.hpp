// The three outcomes of applying a Val plan to one value: accepted (with the converted value),
// declined (the field's own Python code must judge it), failed (a Python exception is set).
#pragma once

#include <cstdint>
#include <utility>

#include "tools/ref.hpp"

namespace validate {

class Outcome {
 public:
  enum class Kind : uint8_t { Accepted, Declined, Failed };

  // Accepted with `value`; an empty Ref means the making of the value failed (exception set).
  [[nodiscard]] static Outcome accept(tools::Ref value) noexcept {
    Outcome out(value ? Kind::Accepted : Kind::Failed);
    out.value_ = std::move(value);
    return out;
  }
  // Accepted with a new reference to a borrowed object.
  [[nodiscard]] static Outcome accept_borrowed(PyObject* value) noexcept {
    return accept(tools::Ref::borrow(value));
  }
  // No exception may be pending: a decline never carries one.
  [[nodiscard]] static Outcome decline() noexcept { return Outcome(Kind::Declined); }
  // The exception at hand is the outcome.
  [[nodiscard]] static Outcome fail() noexcept { return Outcome(Kind::Failed); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool accepted() const noexcept { return kind_ == Kind::Accepted; }
  [[nodiscard]] bool declined() const noexcept { return kind_ == Kind::Declined; }
  [[nodiscard]] bool failed() const noexcept { return kind_ == Kind::Failed; }
  // The converted value of an accepted outcome (moved out).
  [[nodiscard]] tools::Ref take() noexcept { return std::move(value_); }

 private:
  explicit Outcome(Kind kind) noexcept : kind_(kind) {}
  Kind kind_;
  tools::Ref value_;
};

}  // namespace validate
