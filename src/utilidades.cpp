// Arithmetic of the joint rules. The rounding of each single-precision step is part of the
// behaviour: at the ends of a range the unfused product and sum decide the truncated result
// (123 on -123..123 to 2..-2 gives -1.9999998, hence -1), so every step is its own statement
// and the build forbids contraction into a fused multiply-add.
#include "utilidades.h"

extern "C" {

int map(int value, int oMin, int oMax, int dMin, int dMax) {
  const int numerador = dMax - dMin;
  const int denominador = oMax - oMin;
  const float division = static_cast<float>(numerador) / static_cast<float>(denominador);
  const int diferencia = value - oMin;
  float resultado = static_cast<float>(diferencia) * division;
  resultado = resultado + static_cast<float>(dMin);
  return static_cast<int>(resultado);
}

int normalizeValue(int value, int min, int max) {
  if (value < min) {
    return min;
  }
  if (value > max) {
    return max;
  }
  return value;
}

}  // extern "C"
