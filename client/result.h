// What a client call gives back: a value, or an Error that says whether the server refused the
// request (with its status code and text) or the connection or protocol failed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace client {

struct Error {
  enum class Kind {
    Refused,     // the server answered with a status other than 0
    Connection,  // connecting, sending or receiving failed, or the time limit ran out
    Protocol,    // the server sent something this client cannot read
  };
  Kind kind = Kind::Protocol;
  uint32_t status = 0;  // Refused only: the server's status code
  std::string text;     // Refused: the server's text (UTF-8, may be empty); otherwise the cause

  static Error Refused(uint32_t status, std::string text) {
    return {Kind::Refused, status, std::move(text)};
  }
  static Error Connection(std::string text) { return {Kind::Connection, 0, std::move(text)}; }
  static Error Protocol(std::string text) { return {Kind::Protocol, 0, std::move(text)}; }

  // One line for a person: "status 9: Group not found", "connection: ...", "protocol: ...".
  std::string Describe() const;
};

// The value of a call that only reports success.
struct Done {};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // REQUIRES: ok().
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  // REQUIRES: !ok().
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace client
