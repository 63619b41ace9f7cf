// One I2C peripheral of the STM32F4 in master mode (RM0090 section 27), on the wires of its
// bus. Register behaviour: CR1 PE/START/STOP/ACK/POS/SWRST, CR2 FREQ, OAR1, DR, SR1
// SB/ADDR/BTF/RXNE/TXE/AF/ARLO and SR2 MSL/BUSY/TRA with their clearing sequences.
//
// The master works on the lines, bit by bit: it pulls SCL low for the low period CCR gives,
// releases it, and counts the high period from when it sees SCL high (RM0090 27.3.3, clock
// synchronisation), so a slow rise lengthens every bit and a device holding SCL low makes it
// wait. It changes SDA a quarter of the low period after SCL falls and samples it when SCL is
// seen high; after holding SCL low between bytes it changes SDA at once and releases SCL a data
// set-up time later. BUSY is set whenever it sees SDA or SCL low and cleared by a STOP condition on the
// lines, also while PE is 0 ("still updated when the interface is disabled"); a START asked
// for while the bus is busy waits for a STOP, so a bus whose SDA a device holds low never gets
// its START. A START condition holds SDA low for a high period before SCL falls; a STOP or a
// repeated START first takes a low period and a high period; a new START waits a low period
// (tBUF) after a STOP. A 1 it sends but sees as 0 loses arbitration (ARLO): it lets go of the
// lines and is master no more.
//
// The peripheral sees the lines through its pins only while they are in alternate function 4;
// its outputs reach them the same way (sim/periph/i2c_bus.h for the wires and the pull-ups).
//
// Not modelled: slave mode, bus errors (BERR), SMBus, PEC, 10-bit addressing, DMA and
// interrupts, the analog and digital noise filters. PE cleared mid-transfer lets go of the
// lines at once (the silicon finishes the transfer first) and is reported; a STOP under way
// completes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"
#include "../core/signal.h"
#include "../devices/i2c_target.h"
#include "gpio.h"
#include "i2c_bus.h"
#include "i2c_registers.h"

namespace sim {

struct I2cEvent {
  enum class Kind { kStart, kAddress, kByte, kStop };
  Picos when = 0;         // the end of the condition, or of the byte's acknowledge bit
  Kind kind = Kind::kStart;
  bool repeated = false;  // kStart: a repeated START while still master
  uint8_t value = 0;      // kAddress: the 7-bit address; kByte: the byte
  bool read = false;      // kAddress: the direction bit; kByte: sent by the device
  bool ack = false;       // kAddress, kByte: acknowledged

  bool operator==(const I2cEvent&) const = default;
};
// "START", "ADDR 0x52 R ACK", "0x55 ACK", "STOP": for test messages and traces.
std::string describe(const I2cEvent& event);

class I2c : public WordPeripheral {
 public:
  // The most recent events events() keeps; observers hear every one.
  static constexpr size_t kEventWindow = 4096;

  // `number` is 1 for I2C1. `pclk1_hz` gives the APB1 clock that times the bus.
  I2c(int number, Clock& clock, Diagnostics& diagnostics, ClockGate clock_enabled,
      std::function<uint32_t()> pclk1_hz);

  // NRST: every register back to its reset value and the pins let go; the lines and the
  // devices on them keep their state.
  void reset() override;
  // Of its own registers, the bit engine's declarations inside a byte rest on CCR only (the
  // bits' timing their leads count on): a CR1 write acts on the byte after its end or cuts the
  // transfer short (which widens them, abort_transfer), ACK and POS choose the acknowledge
  // bit's level on the lines, a byte written to DR waits for the byte's end, SR1's flags and
  // the other registers play no part in the bits. The pins (GPIO) and the clock tree (RCC)
  // are blocks of their own.
  Reach grounds_written(uint32_t offset) const override { return (offset & ~3u) == i2c_regs::CCR ? reach() : 0; }

  // A device on the bus, at its 7-bit address, as a bit-level target on the lines.
  void attach(uint8_t address7, I2cDevice& device);
  void detach(uint8_t address7);

  // The bus is on these pins (alternate function 4); the peripheral's outputs and inputs pass
  // through them. Without wiring, the peripheral is on the lines directly.
  void wire(Gpio& scl_port, int scl_pin, Gpio& sda_port, int sda_pin);
  // The board's pull-up resistors (nullopt: only the pins' own, when PUPDR selects them) and
  // the capacitance of each line.
  void set_line_electrics(std::optional<double> pullup_ohms, double capacitance_pf);
  I2cBus& lines() { return bus_; }

  // The most recent bus events, oldest first (at most kEventWindow).
  const std::deque<I2cEvent>& events() const { return events_; }
  void clear_events() { events_.clear(); }
  // Called with every bus event as it happens.
  void add_observer(std::function<void(const I2cEvent&)> observer) { observers_.push_back(std::move(observer)); }

  // One SCL period as CCR and PCLK1 give it, with lines that rise at once.
  Picos bit_time() const;
  uint16_t cr1() const { return cr1_; }
  uint16_t cr2() const { return cr2_; }
  uint16_t oar1() const { return oar1_; }
  uint16_t ccr() const { return ccr_; }
  uint16_t trise() const { return trise_; }
  uint16_t sr1() const { return sr1_; }
  uint16_t sr2() const;
  bool master() const { return phase_ != Phase::Idle && phase_ != Phase::StartWait; }
  // The peripheral's outputs: true = released.
  bool scl_released() const { return scl_out_.level(); }
  bool sda_released() const { return sda_out_.level(); }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  enum class Phase {
    Idle,          // not master
    StartWait,     // START asked for; waiting for the bus to be free
    Starting,      // START or repeated START condition under way
    AwaitAddress,  // SB: waiting for the address in DR, SCL held low
    Address,       // address byte on the bus
    AddressHeld,   // ADDR: SCL held low until ADDR is cleared
    Transmit,      // data byte going out
    TransmitIdle,  // DR empty between bytes: SCL held low
    Receive,       // data byte coming in
    ReceiveHeld,   // DR and shift register full (BTF): SCL held low
    Held,          // after a NACK: master until STOP or START, SCL held low
    Stopping,      // STOP condition under way
  };
  // What the clocking under way is for.
  enum class Op { Byte, Stop, Restart };

  void write_cr1(uint16_t value);
  void write_dr(uint8_t value);
  uint16_t read_dr();
  uint16_t read_sr2();
  void reset_registers();
  void abort_transfer();

  void begin_start(bool repeated);
  void start_condition();
  void start_scl_low();
  void start_done();
  void stop_done();
  void request();
  void begin_stop();
  void begin_address(uint8_t byte);
  void begin_transmit(uint8_t byte);
  void begin_receive();
  void begin_byte(bool transmitting);
  void byte_done();
  void not_acknowledged();
  void lose_arbitration();
  bool take_request();

  // The bit engine: SCL is low; SDA takes its bit, SCL is released, the high period counted
  // from when SCL is seen high, then SCL falls again.
  void begin_low_phase();
  bool sda_step_silent() const;
  void timing_changed();
  Picos scl_release_time(Picos sda_at) const;
  void low_sda_step();
  void release_scl_step();
  void high_reached();
  void end_of_high();
  void stop_release_sda();
  void restart_sda_low();
  bool bit_out() const;

  Picos low_time() const { return phases().low; }
  Picos high_time() const { return phases().high; }
  // The low and high periods for the CCR and PCLK1 they were worked out from: asked several
  // times a bit, they change only with a write to CCR or the clock tree.
  struct Phases {
    bool known;
    uint32_t pclk;
    uint16_t ccr;
    Picos low, high;
  };
  const Phases& phases() const {
    const uint32_t pclk = pclk1_hz_();
    if (!phases_.known || phases_.pclk != pclk || phases_.ccr != ccr_) [[unlikely]] work_out_phases(pclk);
    return phases_;
  }
  void work_out_phases(uint32_t pclk) const;
  Picos ccr_periods(uint64_t standard, uint64_t fast, uint64_t fast_duty, Picos unclocked) const;
  Picos hold_time() const { return low_time() / 4; }
  void schedule(Picos delay, void (I2c::*step)());
  static void run_pending(void* self);  // the pending step's clock event
  // What a step or a line's rise due at `when` may reach (core/peripheral.h, clause 4); nullopt
  // for everything.
  std::optional<Clock::Narrow> step_reach(void (I2c::*step)(), Picos when) const;
  std::optional<Clock::Narrow> rise_reach(bool scl, Picos when) const;
  std::optional<Clock::Narrow> within_byte(Picos when, bool sda_rises = false) const;
  bool may_lose_arbitration(bool sda_rises = false) const;
  Picos next_register_change(Picos scl_rise, bool sda_rises) const;
  void drive_scl(bool released);
  void drive_sda(bool released);
  // The lines as the peripheral sees them: a pin in another mode than AF4 gives it nothing, its
  // input rests high. Asked at every edge, declaration and SR2 read, so inline.
  bool scl_in() const {
    if (bus_.wired() && !scl_pin_.routed()) return true;
    return bus_.scl().level();
  }
  bool sda_in() const {
    if (bus_.wired() && !sda_pin_.routed()) return true;
    return bus_.sda().level();
  }
  // Both inputs are the lines' levels: no pins, or both pins in AF4.
  bool inputs_are_lines() const { return !bus_.wired() || (scl_pin_.routed() && sda_pin_.routed()); }
  // Where a pin's mode and alternate function sit in its port's registers, worked out as the bus
  // is wired: whether it is in AF4 is asked at every edge and declaration.
  struct PinFields {
    const Gpio* port = nullptr;
    uint32_t mode_mask = 0, mode_alternate = 0;
    int afr = 0;
    uint32_t afr_mask = 0, afr_i2c = 0;
    PinFields() = default;
    PinFields(const Gpio& on, int pin);
    bool routed() const { return (port->moder() & mode_mask) == mode_alternate && (port->afr(afr) & afr_mask) == afr_i2c; }
  };
  void inputs_changed();
  void refresh_busy();
  void stop_seen();

  void log(I2cEvent event);
  void check_timing();
  void check_pins();
  void report_once(const std::string& message);

  Clock& clock_;
  Diagnostics& diagnostics_;
  ClockGate clock_enabled_;
  std::function<uint32_t()> pclk1_hz_;
  I2cBus bus_;
  Signal scl_out_, sda_out_;
  // The pins each output reaches (Gpio::route_alternate), told of its every change.
  struct Route {
    Gpio* port;
    int pin;
  };
  std::vector<Route> scl_routes_, sda_routes_;
  PinFields scl_pin_, sda_pin_;  // of the pins the bus is wired to

  uint16_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, dr_ = 0, sr1_ = 0, sr2_ = 0, ccr_ = 0, trise_ = 2;
  mutable Phases phases_{};
  // First halves of the clearing sequences: SR1 was read while the flag was set.
  bool sb_seen_ = false, addr_seen_ = false, btf_seen_ = false;
  bool busy_ = false;
  // The lines as the peripheral last saw them.
  bool scl_seen_ = true, sda_seen_ = true;

  Phase phase_ = Phase::Idle;
  Op op_ = Op::Byte;
  int bit_ = 0;                // bit of the byte on the bus, 8 = acknowledge
  bool transmitting_ = false;  // the master sends the byte's bits (address or data)
  bool ack_bit_ = false;       // receiver: the acknowledge it gives the byte
  bool acked_ = false;         // the byte's acknowledge as sampled
  bool waiting_high_ = false;  // SCL released, waiting to see it high
  uint8_t in_ = 0;             // bits sampled
  std::optional<Clock::EventId> pending_;
  void (I2c::*pending_step_)() = nullptr;  // what pending_ runs
  Picos pending_at_ = 0;                    // and when
  // A data bit whose SDA level is the one already out: the low phase's SDA step at this time
  // would change nothing, so SCL's release, worked out as that step would, is scheduled at once.
  std::optional<Picos> silent_sda_at_;
  Picos scl_fell_ = 0;  // when the master last pulled SCL low
  std::optional<Picos> last_stop_;
  bool reading_ = false;     // direction of the transfer in progress
  bool dr_full_ = false;     // transmitter: a byte waits in DR
  uint8_t shift_ = 0;        // the byte in the shift register
  bool held_byte_ = false;   // receiver: a received byte waits in the shift register
  bool ack_latched_ = false; // receiver with POS: the ACK bit when the byte began
  bool repeated_ = false;    // the START under way is a repeated one

  std::deque<I2cEvent> events_;
  std::vector<std::function<void(const I2cEvent&)>> observers_;
  std::set<std::string> reported_;
};

}  // namespace sim
