// One visitor from several lambdas, for std::visit over the command records.
#pragma once

namespace tarnwick::cli {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace tarnwick::cli
