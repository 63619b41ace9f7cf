// What GDB is told about the core: the Cortex-M4F's registers in the order of the `g` packet.
#pragma once

#include <array>
#include <string>

namespace sim::debug {

struct TargetRegister {
  const char* name;
  unsigned bits;
  const char* type;
  const char* group;
  int feature;  // 0: M-profile core, 1: VFP, 2: system (stack pointers and masks)
};

// r0-r12, sp, lr, pc, xpsr; d0-d15, fpscr; msp, psp, primask, basepri, faultmask, control.
inline constexpr std::array<TargetRegister, 40> kTargetRegisters = {{
    {"r0", 32, "uint32", "general", 0},   {"r1", 32, "uint32", "general", 0},  {"r2", 32, "uint32", "general", 0},
    {"r3", 32, "uint32", "general", 0},   {"r4", 32, "uint32", "general", 0},  {"r5", 32, "uint32", "general", 0},
    {"r6", 32, "uint32", "general", 0},   {"r7", 32, "uint32", "general", 0},  {"r8", 32, "uint32", "general", 0},
    {"r9", 32, "uint32", "general", 0},   {"r10", 32, "uint32", "general", 0}, {"r11", 32, "uint32", "general", 0},
    {"r12", 32, "uint32", "general", 0},  {"sp", 32, "data_ptr", "general", 0}, {"lr", 32, "uint32", "general", 0},
    {"pc", 32, "code_ptr", "general", 0}, {"xpsr", 32, "uint32", "general", 0},
    {"d0", 64, "ieee_double", "float", 1},  {"d1", 64, "ieee_double", "float", 1},  {"d2", 64, "ieee_double", "float", 1},
    {"d3", 64, "ieee_double", "float", 1},  {"d4", 64, "ieee_double", "float", 1},  {"d5", 64, "ieee_double", "float", 1},
    {"d6", 64, "ieee_double", "float", 1},  {"d7", 64, "ieee_double", "float", 1},  {"d8", 64, "ieee_double", "float", 1},
    {"d9", 64, "ieee_double", "float", 1},  {"d10", 64, "ieee_double", "float", 1}, {"d11", 64, "ieee_double", "float", 1},
    {"d12", 64, "ieee_double", "float", 1}, {"d13", 64, "ieee_double", "float", 1}, {"d14", 64, "ieee_double", "float", 1},
    {"d15", 64, "ieee_double", "float", 1}, {"fpscr", 32, "int", "float", 1},
    {"msp", 32, "data_ptr", "system", 2},   {"psp", 32, "data_ptr", "system", 2},   {"primask", 32, "uint32", "system", 2},
    {"basepri", 32, "uint32", "system", 2}, {"faultmask", 32, "uint32", "system", 2}, {"control", 32, "uint32", "system", 2},
}};

// The target description (GDB's XML), each register numbered by its place above.
inline std::string target_description_xml() {
  static constexpr const char* kFeatures[] = {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp",
                                              "org.gnu.gdb.arm.m-system"};
  std::string xml =
      "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target version=\"1.0\">\n"
      "<architecture>arm</architecture>\n";
  for (int f = 0; f < 3; ++f) {
    xml += std::string("<feature name=\"") + kFeatures[f] + "\">\n";
    for (size_t i = 0; i < kTargetRegisters.size(); ++i) {
      const TargetRegister& r = kTargetRegisters[i];
      if (r.feature != f) continue;
      xml += std::string("<reg name=\"") + r.name + "\" bitsize=\"" + std::to_string(r.bits) + "\" regnum=\"" +
             std::to_string(i) + "\" type=\"" + r.type + "\" group=\"" + r.group + "\"/>\n";
    }
    xml += "</feature>\n";
  }
  xml += "</target>\n";
  return xml;
}

}  // namespace sim::debug
