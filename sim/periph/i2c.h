// One I2C peripheral of the STM32F4 in master mode (RM0090 section 27), with the devices on its
// bus. Register behaviour: CR1 PE/START/STOP/ACK/POS/SWRST, CR2 FREQ, OAR1, DR, SR1
// SB/ADDR/BTF/RXNE/TXE/AF and SR2 MSL/BUSY/TRA with their clearing sequences; the bus itself:
// START, the address byte, data bytes of nine bit times each, (N)ACK, repeated START and STOP,
// timed in virtual time from CCR and the PCLK1 clock.
//
// Not modelled: multi-master arbitration (ARLO), clock stretching by devices, bus errors
// (BERR), slave mode, SMBus, PEC, 10-bit addressing, DMA and interrupts, the analog and
// digital noise filters, and the SCL/SDA pin levels (the pins' GPIO set-up is checked instead).
// Timing is ideal: an SCL period is exactly what CCR gives (no rise time added; TRISE is only
// checked), a START or STOP condition takes half a bit, a repeated START a whole bit. PE cleared
// mid-transfer stops the transfer at once (the silicon finishes it first) and is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../core/clock.h"
#include "../core/diagnostics.h"
#include "../core/peripheral.h"
#include "../core/signal.h"
#include "gpio.h"

namespace sim {

// A device on the bus, answering at one 7-bit address.
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // Its address went by with the direction bit; true to acknowledge.
  virtual bool address(bool read) = 0;
  // A byte the master wrote to it; true to acknowledge.
  virtual bool write(uint8_t byte) = 0;
  // The next byte it sends to the master.
  virtual uint8_t read() = 0;
  // The transfer it took part in ended: STOP, or a repeated START.
  virtual void stop() = 0;
};

struct I2cEvent {
  enum class Kind { Start, Address, Byte, Stop };
  Picos when = 0;         // the end of the condition, or of the byte's acknowledge bit
  Kind kind = Kind::Start;
  bool repeated = false;  // Start: a repeated START while still master
  uint8_t value = 0;      // Address: the 7-bit address; Byte: the byte
  bool read = false;      // Address: the direction bit; Byte: sent by the device
  bool ack = false;       // Address, Byte: acknowledged

  bool operator==(const I2cEvent&) const = default;
};
// "START", "ADDR 0x52 R ACK", "0x55 ACK", "STOP": for test messages and traces.
std::string describe(const I2cEvent& event);

class I2c : public WordPeripheral {
 public:
  // `number` is 1 for I2C1. `pclk1_hz` gives the APB1 clock that times the bus.
  I2c(int number, Clock& clock, Diagnostics& diagnostics, ClockGate clock_enabled,
      std::function<uint32_t()> pclk1_hz);

  void attach(uint8_t address7, I2cDevice& device);
  void detach(uint8_t address7);

  // The devices hang on these pins; a transfer with the pins not set up for the bus (AF4,
  // open drain, pulled up) reaches no device and is reported. Without wiring, no check.
  void wire(Gpio& scl_port, int scl_pin, Gpio& sda_port, int sda_pin, bool external_pullups = false);

  const std::vector<I2cEvent>& events() const { return events_; }
  void clear_events() { events_.clear(); }
  // Called with every bus event as it happens.
  void add_observer(std::function<void(const I2cEvent&)> observer) { observers_.push_back(std::move(observer)); }

  // One SCL period as CCR and PCLK1 give it.
  Picos bit_time() const;
  uint16_t cr1() const { return cr1_; }
  uint16_t cr2() const { return cr2_; }
  uint16_t oar1() const { return oar1_; }
  uint16_t ccr() const { return ccr_; }
  uint16_t trise() const { return trise_; }
  uint16_t sr1() const { return sr1_; }
  uint16_t sr2() const { return sr2_; }
  bool master() const { return phase_ != Phase::Idle; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t mask) override;

 private:
  enum class Phase {
    Idle,          // not master
    Starting,      // START condition on the bus
    AwaitAddress,  // SB: waiting for the address in DR
    Address,       // address byte on the bus
    AddressHeld,   // ADDR: SCL held low until ADDR is cleared
    Transmit,      // data byte going out
    TransmitIdle,  // DR empty between bytes: SCL held low
    Receive,       // data byte coming in
    ReceiveHeld,   // DR and shift register full (BTF): SCL held low
    Held,          // after a NACK: master until STOP or START
    Stopping,      // STOP condition on the bus
  };

  void write_cr1(uint16_t value);
  void write_dr(uint8_t value);
  uint16_t read_dr();
  uint16_t read_sr2();
  void reset_registers();
  void abort_transfer();

  void begin_start(bool repeated);
  void start_done();
  void stop_done();
  // A START or STOP was just requested: acts at once where the bus is between bytes.
  void request();
  void begin_stop();
  void begin_address(uint8_t byte);
  void begin_transmit(uint8_t byte);
  void begin_receive();
  void address_done();
  void transmit_done();
  void receive_done();
  void not_acknowledged();
  // Between bytes: acts on a pending STOP or START; true when it did.
  bool take_request();
  void schedule(Picos delay, void (I2c::*step)());
  void deselect();

  void log(I2cEvent event);
  void check_timing();
  void report_once(const std::string& message);
  std::optional<std::string> line_fault() const;

  Clock& clock_;
  Diagnostics& diagnostics_;
  ClockGate clock_enabled_;
  std::function<uint32_t()> pclk1_hz_;

  uint16_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, dr_ = 0, sr1_ = 0, sr2_ = 0, ccr_ = 0, trise_ = 2;
  // First halves of the clearing sequences: SR1 was read while the flag was set.
  bool sb_seen_ = false, addr_seen_ = false, btf_seen_ = false;

  Phase phase_ = Phase::Idle;
  std::optional<Clock::EventId> pending_;
  bool reading_ = false;     // direction of the transfer in progress
  bool dr_full_ = false;     // transmitter: a byte waits in DR
  uint8_t shift_ = 0;        // the byte in the shift register
  bool held_byte_ = false;   // receiver: a received byte waits in the shift register
  bool ack_latched_ = false; // receiver with POS: the ACK bit when the byte began
  bool released_ = false;    // receiver: the device let go of SDA after a NACK
  bool repeated_ = false;    // the START under way is a repeated one
  I2cDevice* selected_ = nullptr;

  std::map<uint8_t, I2cDevice*> devices_;
  std::function<std::optional<std::string>()> line_check_;
  std::vector<I2cEvent> events_;
  std::vector<std::function<void(const I2cEvent&)>> observers_;
  std::set<std::string> reported_;
};

}  // namespace sim
