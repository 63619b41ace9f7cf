#include "call_memo.h"

#include <bit>

namespace sim {

void CallState::put_in_call(thumb::Core& c, const thumb::Core& entry, const uint32_t* reads) const {
  for (int n = 0; n < 15; ++n) c.r[n] = resolve(from[n], core.r[n], entry, reads);
  c.r[15] = core.r[15];
  c.n = flags_from_entry & 8u ? entry.n : core.n;
  c.z = flags_from_entry & 4u ? entry.z : core.z;
  c.c = flags_from_entry & 2u ? entry.c : core.c;
  c.v = flags_from_entry & 1u ? entry.v : core.v;
  c.itstate = core.itstate;
}

void CallExit::prepare(const CallState& state) {
  others_ = 0;
  for (int n = 0; n < 15; ++n)
    if (state.from[n] != n) other_[others_++] = {static_cast<uint8_t>(n), state.from[n], state.core.r[n]};
  pc_ = state.core.r[15];
  flags_ = state.core;
  flags_from_entry_ = state.flags_from_entry;
}

CallRecorder::CallRecorder(uint32_t entry_pc, const thumb::Core& entry) {
  call_.entry_pc = entry_pc;
  call_.entry = entry;
  state_.core = entry;
  for (int n = 0; n < 15; ++n) state_.from[n] = static_cast<Origin>(n);
  static_assert(kFromRead > 15 && kMaxAccesses < kComputed - kFromRead);
  state_.flags_from_entry = 0xF;
}

CallRecorder::CallRecorder(const RecordedCall& parent, size_t at, const thumb::Core& entry, const uint32_t* reads) {
  call_.entry_pc = parent.entry_pc;
  call_.entry = entry;
  call_.key_registers = parent.key_registers;
  call_.key_flags = parent.key_flags;
  call_.key_memory = parent.key_memory;
  call_.inherited_key_memory = parent.key_memory.size();
  call_.accesses.assign(parent.accesses.begin(), parent.accesses.begin() + static_cast<std::ptrdiff_t>(at));
  for (size_t j = 0; j < at; ++j)
    if (!call_.accesses[j].write) call_.accesses[j].value = reads[j];
  call_.snapshots.assign(parent.snapshots.begin(), parent.snapshots.begin() + static_cast<std::ptrdiff_t>(at));
  const uint32_t stores = parent.accesses[at].stores_before;
  call_.stores.assign(parent.stores.begin(), parent.stores.begin() + stores);
  for (uint32_t i = 0; i < stores; ++i)
    for (unsigned b = 0; b < call_.stores[i].size; ++b) written_[call_.stores[i].address + b] = i;
  state_ = parent.snapshots[at].state;
  state_.core = state_.in_call(entry, reads);
}

int CallRecorder::transfer_register(unsigned n) const {
  using thumb::Op;
  switch (d_.op) {
    case Op::kPush:
    case Op::kPop:
    case Op::kLdmStm:
      for (int r = 0; r < 16; ++r)
        if ((d_.imm >> r & 1u) && n-- == 0) return r;
      return -1;
    case Op::kLdrdStrd: return n == 0 ? d_.rd : n == 1 ? d_.rm : -1;
    case Op::kLdrLiteral:
    case Op::kLdStReg16:
    case Op::kLdStImm:
    case Op::kLdSt32: return n == 0 ? d_.rd : -1;
    default: return -1;
  }
}

void CallRecorder::before_instruction(const thumb::Core& core, const thumb::Decoded& d) {
  d_ = d;
  before_ = core;
  in_it_ = core.itstate != 0;
  // Inside an IT block, whether it runs was decided by the flags: known here, and an input.
  skipped_ = in_it_ && !thumb::condition_holds(core, core.itstate >> 4);
  transfers_ = 0;
  loaded_count_ = 0;
  pc_from_.reset();
  touched_peripheral_ = touched_ram_ = false;
}

void CallRecorder::loaded(uint32_t address, unsigned size, uint32_t value, bool constant) {
  touched_ram_ = true;
  const int r = transfer_register(transfers_++);
  if (r < 0) return fail();
  Origin origin = kComputed;
  if (!constant) {
    // What the call stored itself is known; the rest of what it reads is an input.
    std::array<std::optional<uint32_t>, 4> by{};
    bool any = false, all = true;
    for (unsigned i = 0; i < size; ++i) {
      auto it = written_.find(address + i);
      if (it != written_.end()) by[i] = it->second, any = true;
      else all = false;
    }
    if (!any) {
      add_key_memory(address, size, value);
    } else {
      const bool whole_word = all && size == 4 && by[1] == by[0] && by[2] == by[0] && by[3] == by[0] &&
                              call_.stores[*by[0]].address == address && call_.stores[*by[0]].size == 4;
      if (whole_word) {
        origin = call_.stores[*by[0]].from;
      } else {
        for (unsigned i = 0; i < size; ++i) {
          if (by[i]) key(call_.stores[*by[i]].from);
          else add_key_memory(address + i, 1, (value >> (8 * i)) & 0xFFu);
        }
      }
    }
  }
  loads_[loaded_count_++] = {r, origin};
}

void CallRecorder::add_key_memory(uint32_t address, unsigned size, uint32_t value) {
  // Read again, unwritten in between: the same input.
  for (const RecordedCall::Word& w : call_.key_memory)
    if (w.address == address && w.size == size) return;
  call_.key_memory.push_back({address, static_cast<uint8_t>(size), value});
}

void CallRecorder::stored(uint32_t address, unsigned size, uint32_t value, uint8_t* where) {
  touched_ram_ = true;
  const int r = transfer_register(transfers_++);
  if (r < 0) return fail();
  Origin origin = r == 15 ? kComputed : state_.from[r];
  if (origin != kComputed && size != 4) {  // part of an entry value: it decides the stored bytes
    key(origin);
    origin = kComputed;
  }
  const auto index = static_cast<uint32_t>(call_.stores.size());
  call_.stores.push_back({address, static_cast<uint8_t>(size), origin, value, where});
  for (unsigned i = 0; i < size; ++i) written_[address + i] = index;
}

void CallRecorder::accessed(const RecordedAccess& access, CallSnapshot where) {
  if (touched_peripheral_) return fail();  // one register access an instruction, to resume at
  touched_peripheral_ = true;
  const int r = transfer_register(transfers_++);
  if (r < 0) return fail();
  if (access.write) {
    key(r == 15 ? kComputed : state_.from[r]);  // what a peripheral gets must be the same
  } else {
    loads_[loaded_count_++] = {r, static_cast<Origin>(kFromRead + call_.accesses.size())};
  }
  where.state = state_;
  where.state.core = before_;
  call_.accesses.push_back(access);
  call_.snapshots.push_back(where);
}

void CallRecorder::after_instruction(const thumb::Core& core) {
  using thumb::Op;
  if (touched_peripheral_ && touched_ram_) fail();  // no single point to resume at
  if (in_it_) key_flags(thumb::condition_flags(before_.itstate >> 4));
  if (skipped_) {  // its condition failed: it read and wrote nothing
    state_.core = core;
    return;
  }
  const thumb::RegisterUse use = thumb::register_use(d_, in_it_);
  // A move only carries its value on; a return through the entry's LR does not depend on it.
  const bool move = d_.op == Op::kMovHigh && d_.rd != 15 && d_.rm != 15;
  const bool plain_bx = d_.op == Op::kBx && !d_.flag && d_.rm != 15;
  const Origin moved = move ? state_.from[d_.rm] : kComputed;
  // Only the registers the instruction names, lowest first.
  for (uint32_t regs = use.reads & 0x7FFFu; regs != 0; regs &= regs - 1) {
    const int n = std::countr_zero(regs);
    if (move && n == d_.rm) continue;
    if (plain_bx && n == d_.rm) {
      pc_from_ = state_.from[n];
      if (state_.from[n] == 14) continue;
    }
    key(state_.from[n]);
  }
  key_flags(use.flags_read);
  for (uint32_t regs = use.writes & 0x7FFFu; regs != 0; regs &= regs - 1) state_.from[std::countr_zero(regs)] = kComputed;
  for (unsigned i = 0; i < loaded_count_; ++i) {
    const auto [r, origin] = loads_[i];
    if (r == 15) pc_from_ = origin;
    else state_.from[r] = origin;
  }
  if (move) state_.from[d_.rd] = moved;
  state_.flags_from_entry &= static_cast<uint8_t>(~use.flags_written);
  if (use.writes >> 15 & 1u) {
    returned_through_lr_ = pc_from_ && *pc_from_ == 14;
    if (pc_from_ && *pc_from_ != 14) key(*pc_from_);
  }
  state_.core = core;
}

void CallRecorder::block_begins() {
  // A branch through the entry's LR that was not the return: where it went depended on LR.
  if (returned_through_lr_) key(14);
  returned_through_lr_ = false;
}

RecordedCall CallRecorder::finish(const thumb::Core& core, uint64_t instructions, uint64_t cycles,
                                  uint32_t fallthrough) {
  // Returned to LR's address by some other way: LR must be what it was.
  if (!returned_through_lr_) key(14);
  state_.core = core;
  call_.exit = state_;
  call_.quick_exit.prepare(call_.exit);
  for (size_t j = 1; j < call_.accesses.size(); ++j) {
    const RecordedAccess& before = call_.accesses[j - 1];
    RecordedAccess& a = call_.accesses[j];
    a.repeats = !a.write && !before.write && before.address == a.address && before.size == a.size;
  }
  for (RecordedAccess& a : call_.accesses) a.checked = !a.write && a.consulted;
  for (size_t j = call_.accesses.size(); j-- > 1;) {
    RecordedAccess& a = call_.accesses[j];
    if (!a.repeats || a.consulted || j + 1 >= call_.accesses.size()) continue;
    const RecordedAccess& next = call_.accesses[j + 1];
    if (next.repeats && !next.consulted && next.stores_before == a.stores_before && next.alike_after < UINT16_MAX) {
      a.alike_after = static_cast<uint16_t>(next.alike_after + 1);
      a.alike_even = a.alike_after == 1 ||
                     (next.alike_even && next.cycle - a.cycle == call_.accesses[j + 2].cycle - next.cycle);
    }
  }
  // The reads a replay passes over: [j, j + alike_after) of a run that starts at j (the run's
  // last read it writes down). A run's later reads start runs inside it, with the same end.
  std::vector<bool> passed(call_.accesses.size(), false);
  for (size_t j = 0; j < call_.accesses.size(); ++j) {
    const RecordedAccess& a = call_.accesses[j];
    if (!a.repeats || a.alike_after == 0) continue;
    std::fill_n(passed.begin() + static_cast<std::ptrdiff_t>(j), a.alike_after, true);
    j += a.alike_after - 1u;
  }
  auto passed_over = [&](Origin o) { return o != kComputed && o >= kFromRead && passed[o - kFromRead]; };
  for (const RecordedStore& st : call_.stores) call_.alike_answers_used |= passed_over(st.from);
  for (Origin o : call_.exit.from) call_.alike_answers_used |= passed_over(o);
  call_.instructions = instructions;
  call_.cycles = cycles;
  call_.fallthrough = fallthrough;
  return std::move(call_);
}

bool CallMemo::may_record(uint32_t pc) const {
  const Function* f = find(pc);
  if (f == nullptr) return true;
  if (f->failures >= kMaxFailures) return false;
  // Recorded again and again, seldom replayed: its inputs differ every time.
  return f->recordings < 32 || f->replays >= 4 * f->recordings;
}

void CallMemo::add(RecordedCall call) { at(call.entry_pc).add(std::move(call)); }

void CallMemo::Function::add(RecordedCall call) {
  ++recordings;
  const uint32_t value = call.entry.r[probe_register];
  if (calls.size() < kPerFunction) {
    calls.push_back(std::make_unique<RecordedCall>(std::move(call)));
    probe_values.push_back(value & probe_mask);
  } else {
    *calls.back() = std::move(call);  // never one that has just been moved up
    probe_values.back() = value & probe_mask;
  }
  uint32_t common = 0x7FFFu;
  for (const auto& c : calls) common &= c->key_registers;
  // The lowest argument register all have as a key (what the callers pass differs most), else
  // the lowest register; worked out again only when the keys all have in common change.
  const uint32_t arguments = common & 0xFu;
  const int chosen = common == 0 ? 0 : std::countr_zero(arguments != 0 ? arguments : common);
  const uint32_t mask = common == 0 ? 0u : 0xFFFFFFFFu;
  if (chosen == probe_register && mask == probe_mask) return;
  probe_register = chosen;
  probe_mask = mask;
  for (size_t i = 0; i < calls.size(); ++i) probe_values[i] = calls[i]->entry.r[probe_register] & probe_mask;
}

}  // namespace sim
