#pragma once
// Overloaded{lambdas...}: one callable with an operator() per lambda, for std::visit over a variant.

namespace corvane {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace corvane
