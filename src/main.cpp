// Placeholder entry until the arm controller lands.
#include "system_stm32f4xx.h"

int main(void) {
  SystemInit();
  for (;;) {
  }
}
