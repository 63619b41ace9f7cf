#include "options.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "board/board_settings.h"
#include "cpu/elf_image.h"
#include "scenario/scenario.h"

namespace sim::app {

const char* const kUsage =
    "usage: quilmor-sim [--image ELF] [--scenario FILE] [--until TIME] [--trace FILE] [--bus]\n"
    "                   [--realtime] [--interactive] [--no-fast-forward] [--log] [--board KEY=VALUE]...\n"
    "                   [--serve [PORT]] [--serve-address ADDR] [--record FILE.scn]\n"
    "                   [--gdb PORT] [--vcd FILE] [--vcd-pins LIST]\n"
    "Runs the firmware image on the virtual arm board.\n"
    "  --image ELF        the image (default build/arm/quilmor.elf)\n"
    "  --scenario FILE    what the Nunchuk does, and when (one step a line: WHEN ACTION ARGS)\n"
    "  --until TIME       stop at this time since reset (250ms, 1.5s, 60s)\n"
    "  --trace FILE       write the trace (JSON lines) to FILE; '-' for standard output\n"
    "  --bus              put the I2C bus events in the trace\n"
    "  --realtime         pace the run to the wall clock; in a terminal, show the board live\n"
    "  --interactive      be the Nunchuk from the keyboard (needs a terminal)\n"
    "  --no-fast-forward  execute idle waits instruction by instruction\n"
    "  --log              print what the board shows, for people, instead of the trace\n"
    "  --board KEY=VALUE  a board corner, repeatable (over the scenario's own `board` steps):\n"
    "                     hse-startup=TIME (2ms), hse=absent, pll-lock=TIME, lcd-osc=FREQ (270kHz),\n"
    "                     i2c-pullup=internal|OHMS (internal), i2c-capacitance=PF (50pF)\n"
    "  --serve [PORT]     the web twin: serve the board live to a browser on PORT (8018; 0: any free one)\n"
    "  --serve-address ADDR  the address to serve on (127.0.0.1: this machine only; 0.0.0.0 opens it\n"
    "                     to every network the machine is on, on purpose)\n"
    "  --record FILE.scn  with --serve or --interactive: write what you do as a scenario, with its times\n"
    "  --gdb PORT         serve GDB on 127.0.0.1:PORT (0: any free port); waits for it before reset\n"
    "  --vcd FILE         write the pins' waveforms as a value-change dump (PulseView, GTKWave)\n"
    "  --vcd-pins LIST    the pins in it, e.g. PB6,PB7,PA0 (default: I2C1, servos, LCD)\n"
    "Without --trace, the trace goes to standard output unless the board is shown live or logged.\n";

std::optional<Options> parse_options(int argc, char** argv, const std::string& default_image, std::string& error) {
  Options options;
  options.image = default_image;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](const char* what) -> std::optional<std::string> {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs " + what;
        return std::nullopt;
      }
      return std::string(argv[++i]);
    };
    if (arg == "--image") {
      auto v = value("the path of an ELF image");
      if (!v) return std::nullopt;
      options.image = *v;
    } else if (arg == "--scenario") {
      auto v = value("the path of a scenario file");
      if (!v) return std::nullopt;
      options.scenario = *v;
    } else if (arg == "--until") {
      auto v = value("a time (250ms, 1.5s)");
      if (!v) return std::nullopt;
      options.until = scenario::parse_duration(*v);
      if (!options.until) {
        error = "--until: bad time '" + *v + "' (write 250ms, 1.5s, 60s)";
        return std::nullopt;
      }
    } else if (arg == "--trace") {
      auto v = value("a file name, or - for standard output");
      if (!v) return std::nullopt;
      options.trace = *v;
    } else if (arg == "--bus") {
      options.bus = true;
    } else if (arg == "--realtime") {
      options.realtime = true;
    } else if (arg == "--interactive") {
      options.interactive = true;
    } else if (arg == "--no-fast-forward") {
      options.fast_forward = false;
    } else if (arg == "--log") {
      options.log = true;
    } else if (arg == "--board") {
      auto v = value("a setting KEY=VALUE (hse-startup=10ms, lcd-osc=190kHz, ...)");
      if (!v) return std::nullopt;
      BoardSettings scratch;
      if (auto problem = scratch.apply(*v)) {
        error = "--board: " + *problem;
        return std::nullopt;
      }
      options.board.push_back(*v);
    } else if (arg == "--serve") {
      options.serve = kDefaultServePort;
      // The port is optional: a number right after it.
      if (i + 1 < argc && argv[i + 1][0] >= '0' && argv[i + 1][0] <= '9') {
        const std::string_view text = argv[++i];
        int port = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
        if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
          error = "--serve: bad port '" + std::string(text) + "' (0 to 65535)";
          return std::nullopt;
        }
        options.serve = port;
      }
    } else if (arg == "--serve-address") {
      auto v = value("an address to serve on (127.0.0.1, 0.0.0.0)");
      if (!v) return std::nullopt;
      options.serve_address = *v;
    } else if (arg == "--record") {
      auto v = value("the path of the scenario file to write");
      if (!v) return std::nullopt;
      options.record = *v;
    } else if (arg == "--gdb") {
      auto v = value("a TCP port (1234; 0 for any free one)");
      if (!v) return std::nullopt;
      char* end = nullptr;
      const unsigned long port = std::strtoul(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || port > 65535) {
        error = "--gdb: bad port '" + *v + "' (0 to 65535)";
        return std::nullopt;
      }
      options.gdb_port = static_cast<uint16_t>(port);
    } else if (arg == "--vcd") {
      auto v = value("a file name for the waveforms");
      if (!v) return std::nullopt;
      options.vcd = *v;
    } else if (arg == "--vcd-pins") {
      auto v = value("a list of pins (PB6,PB7,PA0)");
      if (!v) return std::nullopt;
      options.vcd_pins = *v;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else {
      error = "unknown option '" + std::string(arg) + "' (see --help)";
      return std::nullopt;
    }
  }
  if (options.interactive && options.scenario) {
    error = "--interactive and --scenario do not go together: in interactive mode you are the Nunchuk";
    return std::nullopt;
  }
  if (options.serve && options.interactive) {
    error = "--serve and --interactive do not go together: the page is the Nunchuk, or the keyboard is";
    return std::nullopt;
  }
  if (options.record && !options.serve && !options.interactive) {
    error = "--record needs --serve or --interactive: it records what a person does";
    return std::nullopt;
  }
  if (options.gdb_port && (options.interactive || options.serve)) {
    error = std::string("--gdb and ") + (options.serve ? "--serve" : "--interactive") +
            " do not go together: GDB holds the board's time then";
    return std::nullopt;
  }
  if (options.vcd_pins && !options.vcd) {
    error = "--vcd-pins needs --vcd FILE";
    return std::nullopt;
  }
  return options;
}

std::optional<std::string> check_image(const std::string& path) {
  try {
    ElfImage::load(path);
  } catch (const ImageError& error) {
    return error.what();
  }
  return std::nullopt;
}

}  // namespace sim::app
