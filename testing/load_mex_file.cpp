// nubrel_load_mex_file FILE: loads a nubrel_store MEX file built outside
// CMake (build_nubrel_store with the stand-in of MATLAB's mex) in the
// stand-in host, pushes three values, pops them back, compares them and
// clears the file. Prints what it did; exit status 0 when every step held,
// 1 otherwise, 2 for a wrong command line.
#include <iostream>
#include <string>
#include <vector>

#include "mexhost.h"
#include "testing/MexSession.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: nubrel_load_mex_file FILE\n";
    return 2;
  }
  nubrel_testing::MexSession stack(argv[1]);
  if (!stack.ok()) {
    std::cout << "load failed: " << stack.error() << "\n";
    return 1;
  }
  std::cout << "loaded: " << argv[1] << "\n";
  std::vector<mexhost::ArrayPtr> values;
  values.emplace_back(mexhost::makeDouble({1, 2, 3, 4, 5, 6}, {2, 3}));
  values.emplace_back(mexhost::makeCell({1, 3}, {mexhost::makeScalar(1), mexhost::makeChar("two"),
                                                 mexhost::makeNumeric<std::int8_t>({3})}));
  values.emplace_back(mexhost::makeChar("top"));
  int failures = 0;
  for (const mexhost::ArrayPtr& v : values) {
    const mexhost::CallResult r = stack.push(v.get());
    if (r.failed) {
      std::cout << "push failed: " << r.message << "\n";
      return 1;
    }
  }
  for (auto v = values.rbegin(); v != values.rend(); ++v) {
    const mexhost::CallResult r = stack.pop();
    std::string why;
    if (r.failed) {
      std::cout << "pop failed: " << r.message << "\n";
      return 1;
    }
    if (!mexhost::isIdentical(r.output(0), v->get(), &why)) {
      std::cout << "popped " << mexhost::describe(r.output(0)) << " for "
                << mexhost::describe(v->get()) << ": " << why << "\n";
      ++failures;
    }
  }
  const mexhost::ClearResult cleared = stack.clear();
  if (!cleared.unloaded) {
    std::cout << "clear did not unload the file: " << cleared.error << "\n";
    return 1;
  }
  if (failures != 0) return 1;
  std::cout << "round trip: " << values.size() << " values equal; unloaded\n";
  return 0;
}
