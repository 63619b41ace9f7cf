// For tests that compare two runs' bus logs (with fast-forward and without, or a shortcut and
// the long way): the same accesses, field by field, and the same count.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "core/bus.h"

namespace test_support {

// The first access where two lists part, named by its index and field.
inline ::testing::AssertionResult same_accesses(const std::vector<sim::BusAccess>& got,
                                                const std::vector<sim::BusAccess>& want) {
  if (got.size() != want.size())
    return ::testing::AssertionFailure() << got.size() << " accesses vs " << want.size();
  for (size_t i = 0; i < want.size(); ++i) {
    const sim::BusAccess& a = got[i];
    const sim::BusAccess& b = want[i];
    auto differ = [i](const char* field, auto x, auto y) {
      return ::testing::AssertionFailure() << "access " << i << ": " << field << " " << x << " vs " << y;
    };
    if (a.when != b.when) return differ("when", a.when, b.when);
    if (a.address != b.address) return differ("address", a.address, b.address);
    if (a.value != b.value) return differ("value", a.value, b.value);
    if (a.size != b.size) return differ("size", int{a.size}, int{b.size});
    if (a.write != b.write) return differ("write", a.write, b.write);
    if (a.mapped != b.mapped) return differ("mapped", a.mapped, b.mapped);
  }
  return ::testing::AssertionSuccess();
}

// What a fault report would list and count: the number of accesses and the latest ones.
inline ::testing::AssertionResult same_bus_log(const sim::Bus& got, const sim::Bus& want) {
  if (got.access_count() != want.access_count())
    return ::testing::AssertionFailure() << "access count " << got.access_count() << " vs " << want.access_count();
  return same_accesses(got.recent(), want.recent());
}

}  // namespace test_support
