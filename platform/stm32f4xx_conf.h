// Types shared by the peripheral-library calls.
#pragma once

#include <cstdint>

enum FunctionalState : uint32_t { DISABLE = 0, ENABLE = !DISABLE };
enum FlagStatus : uint32_t { RESET = 0, SET = !RESET };
enum ErrorStatus : uint32_t { ERROR = 0, SUCCESS = !ERROR };
