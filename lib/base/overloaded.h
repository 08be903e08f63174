#pragma once
// One visitor from several lambdas, for std::visit over a variant:
//
//   std::visit(Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);

namespace vemo {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace vemo
