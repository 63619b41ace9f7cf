// Arithmetic of the joint rules: linear rescaling and clamping of whole-degree readings.
#pragma once

extern "C" {

// Rescales `value` from oMin..oMax to dMin..dMax in single precision: the slope, the product and
// the sum are each rounded to float on their own, and the sum is truncated toward zero. A
// reversed destination (dMin > dMax) reverses the sense; values outside oMin..oMax are not
// bounded. oMin must differ from oMax.
int map(int value, int oMin, int oMax, int dMin, int dMax);

// `value` clamped to min..max.
int normalizeValue(int value, int min, int max);

}  // extern "C"
