// The causes come from the Xtensa instruction set's EXCCAUSE table; the meanings add what the
// cause usually is on this chip, where code runs from instruction RAM and from flash mapped at
// 0x40200000, and both take only aligned 32-bit loads.
#include "monitor/exception_cause.h"

namespace {

// A reserved number has both strings null and sets_excvaddr false, so the lookups need no separate
// test for it.
struct cause_entry {
  const char* name;
  const char* meaning;
  // True in the rows about a failed fetch, load or store, which have an address to report; false
  // in the rest.
  bool sets_excvaddr;
};

// A row's position is its cause number, so reserved numbers keep a null row: without the one at 7,
// PrivilegedCause would answer for 7 instead of 8. The rows run from 0 to 29, and cause_line in
// explain.cpp tests against a literal 30 to tell reserved causes from impossible ones, so a change
// of length has to be made there too.
constexpr cause_entry CAUSES[30] = {
    {"IllegalInstructionCause", "the processor met an instruction it does not know (code overwritten, or a jump into data)", false},
    {"SyscallCause", "a SYSCALL instruction ran", false},
    {"InstructionFetchErrorCause", "fetching an instruction failed (code at an address with no memory behind it)", true},
    {"LoadStoreErrorCause", "a load or store failed; on this chip usually a byte or 16-bit access to instruction RAM or to flash-mapped memory, which take only aligned 32-bit words", true},
    {"Level1InterruptCause", "a level-1 interrupt", false},
    {"AllocaCause", "a MOVSP instruction needed registers that were not in the register file", false},
    {"IntegerDivideByZeroCause", "an integer division by zero", false},
    {nullptr, nullptr, false},
    {"PrivilegedCause", "a privileged instruction ran outside the kernel's ring", false},
    {"LoadStoreAlignmentCause", "a load or store at an address not aligned to its size", true},
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {"InstrPIFDataErrorCause", "a data error on the processor interface while fetching an instruction", true},
    {"LoadStorePIFDataErrorCause", "a data error on the processor interface during a load or store", true},
    {"InstrPIFAddrErrorCause", "an address error on the processor interface while fetching an instruction", true},
    {"LoadStorePIFAddrErrorCause", "an address error on the processor interface during a load or store", true},
    {"InstTLBMissCause", "no translation for the address of an instruction fetch", true},
    {"InstTLBMultiHitCause", "several translations for the address of an instruction fetch", true},
    {"InstFetchPrivilegeCause", "an instruction fetch from memory that the current ring may not run", true},
    {nullptr, nullptr, false},
    {"InstFetchProhibitedCause", "an instruction fetch from an address where code cannot run (a call through a null or stale function pointer)", true},
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {nullptr, nullptr, false},
    {"LoadStoreTLBMissCause", "no translation for the address of a load or store", true},
    {"LoadStoreTLBMultiHitCause", "several translations for the address of a load or store", true},
    {"LoadStorePrivilegeCause", "a load or store to memory that the current ring may not reach", true},
    {nullptr, nullptr, false},
    {"LoadProhibitedCause", "a load from an address where nothing may be read (a null or wild pointer read)", true},
    {"StoreProhibitedCause", "a store to an address where nothing may be written (a null or wild pointer written through)", true},
};

}  // namespace

exception_cause exception_cause_of(uint32_t cause) {
  // The unsigned compare covers whatever number a garbled dump carries: 30 or 0xFFFFFFFF gives the
  // same null pair as reserved cause 7.
  if (cause >= sizeof CAUSES / sizeof CAUSES[0]) return {nullptr, nullptr};
  return {CAUSES[cause].name, CAUSES[cause].meaning};
}

bool exception_cause_sets_excvaddr(uint32_t cause) {
  // The bound is tested first, so && keeps an out-of-range cause from indexing the table: 28 gives
  // true, 6 and 30 give false.
  return cause < sizeof CAUSES / sizeof CAUSES[0] && CAUSES[cause].sets_excvaddr;
}
