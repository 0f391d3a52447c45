// Runs the real image inside a Linux process of its machine: the AArch64,
// RISC-V 64, IA32 and ARM images in aarch64, riscv64, i386 and arm processes
// (under qemu-user on the build machine), the x86-64 image in a native x86-64 process. Maps the file at many 4 KiB-aligned
// addresses, plays the firmware with the fake firmware of the host tests and
// enters the image at AddressOfEntryPoint, as a UEFI loader does.
//
//   harness report   IMAGE low|high|top   every report case at each address
//   harness refused  IMAGE low|high|top   dynamic array made inconsistent: EFI_LOAD_ERROR, nothing shown
//   harness pointers IMAGE low|high|top   the relocation test image: stored pointers patched
//   harness contract                      the register check itself, against an image stand-in that breaks it
//
// The report and refused runs enter the image through EnterWithCanaries,
// which checks the registers the image must keep: on AArch64 (contract.S)
// x18, x19-x29 and d8-d15 when the image returns, and x18 at every firmware
// call; on x86-64 (contract_x86_64.S) RBX, RBP, RDI, RSI, R12-R15 and
// XMM6-XMM15 when it returns; on RISC-V 64 (contract_riscv64.S) s0-s11, sp,
// gp and tp when it returns, and gp and tp at every firmware call; on IA32
// (contract_ia32.S) EBX, ESI, EDI, EBP and ESP when it returns; on ARM
// (contract_arm.S) r4-r11 and sp when it returns, and sp 8-byte aligned at
// every firmware call, which the image must also make in ARM state. On
// AArch64, RISC-V 64 and x86-64 the stack must be 16-byte aligned at every
// firmware call.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "startup/relocate.h"
#include "tests/emulated/pointer_report.h"
#include "tests/report_cases.h"

// The firmware's call: EFIAPI, the Microsoft convention on x86-64.
using Entry = EFI_STATUS(EFIAPI*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);

// What must hold at every service call, checked by trampolines in the
// service tables: the stack aligned as the calling convention wants it (16
// bytes on AArch64, RISC-V and x86-64, 8 on ARM), x18 keeps the firmware's
// value on AArch64, gp and tp on RISC-V, and on AArch64 and x86-64 the frame
// chain leads from the caller through the entry stub to the firmware's frame. Each check counts, per
// service, the calls that broke it.
extern "C" {
EFI_STATUS EnterWithCanaries(Entry Image, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable, uint64_t* Seen);
EFI_STATUS EFIAPI ContractBreaker(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
}
#if defined(__aarch64__) || defined(__riscv) || defined(__arm__) || defined(__x86_64__)
#define CHECKED_SERVICES 1
extern "C" {
void CheckedOutputString();
void CheckedHandleProtocol();
void CheckedExit();
extern void* ContractServices[3];
extern uint64_t ContractSpMisaligned[3];
#if defined(__aarch64__)
extern uint64_t ContractX18Changed[3], ContractFrameBroken[3];
#elif defined(__x86_64__)
extern uint64_t ContractFrameBroken[3];
#elif defined(__riscv)
extern uint64_t ContractGpTpChanged[3];
#endif
}
struct CallCheck {
  uint64_t* Counts;
  const char* Broken;
};
#if defined(__aarch64__)
const CallCheck CallChecks[] = {{ContractX18Changed, "x18 changed"},
                                {ContractSpMisaligned, "sp not 16-byte aligned"},
                                {ContractFrameBroken, "frame chain broken"}};
#elif defined(__riscv)
const CallCheck CallChecks[] = {{ContractGpTpChanged, "gp or tp changed"},
                                {ContractSpMisaligned, "sp not 16-byte aligned"}};
#elif defined(__arm__)
const CallCheck CallChecks[] = {{ContractSpMisaligned, "sp not 8-byte aligned"}};
#else
const CallCheck CallChecks[] = {{ContractSpMisaligned, "rsp not 16-byte aligned"},
                                {ContractFrameBroken, "frame chain broken"}};
#endif
#endif

namespace {

// The registers EnterWithCanaries fills and reads back, in its order, and the
// value it loads into each (the macro canary of contract.S or contract_x86_64.S).
#if defined(__aarch64__)
constexpr const char* KeptRegisters[] = {"x18", "x19", "x20", "x21", "x22", "x23", "x24", "x25", "x26", "x27",
                                         "x28", "x29", "d8",  "d9",  "d10", "d11", "d12", "d13", "d14", "d15"};
constexpr uint64_t KeptNumbers[] = {18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint64_t Canary(uint64_t N) { return 0xC0DEull << 48 | N << 32 | 0x5AFEull << 16 | N; }
#elif defined(__riscv)
constexpr const char* KeptRegisters[] = {"s0", "s1", "s2", "s3", "s4",  "s5",  "s6", "s7",
                                         "s8", "s9", "s10", "s11", "gp", "tp", "sp"};
constexpr uint64_t KeptNumbers[] = {8, 9, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 3, 4, 2};
constexpr uint64_t Canary(uint64_t N) { return 0xC0DE00005AFE0000ull | N << 32 | N; }
#elif defined(__i386__)
constexpr const char* KeptRegisters[] = {"ebx", "esi", "edi", "ebp", "esp"};
constexpr uint64_t KeptNumbers[] = {3, 6, 7, 5, 4};
constexpr uint64_t Canary(uint64_t N) { return 0xC0DE0000 | N << 8 | N; }
#elif defined(__arm__)
constexpr const char* KeptRegisters[] = {"r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "sp"};
constexpr uint64_t KeptNumbers[] = {4, 5, 6, 7, 8, 9, 10, 11, 13};
constexpr uint64_t Canary(uint64_t N) { return 0xC0DE0000 | N << 8 | N; }
#else
constexpr const char* KeptRegisters[] = {"rbx",  "rbp",  "rdi",   "rsi",   "r12",   "r13",   "r14",   "r15",  "xmm6",
                                         "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"};
constexpr uint64_t KeptNumbers[] = {3, 5, 7, 6, 12, 13, 14, 15, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint64_t Canary(uint64_t N) { return 0xC0DE00005AFE0000ull | N << 32 | N; }
#endif
constexpr size_t KeptCount = sizeof(KeptNumbers) / sizeof(KeptNumbers[0]);

// Enters Image as the firmware would (but on IA32 with the services behind the
// trampolines that check the stack's alignment, and x18, or gp and tp);
// returns its status and adds every broken register rule to Broken.
EFI_STATUS EnterChecked(Entry Image, EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable,
                        std::vector<std::string>& Broken) {
#if CHECKED_SERVICES
  constexpr const char* Services[] = {"OutputString", "HandleProtocol", "Exit"};
  ContractServices[0] = reinterpret_cast<void*>(SystemTable->ConOut->OutputString);
  ContractServices[1] = reinterpret_cast<void*>(SystemTable->BootServices->HandleProtocol);
  ContractServices[2] = reinterpret_cast<void*>(SystemTable->BootServices->Exit);
  SystemTable->ConOut->OutputString = reinterpret_cast<EFI_TEXT_STRING>(&CheckedOutputString);
  SystemTable->BootServices->HandleProtocol = reinterpret_cast<EFI_HANDLE_PROTOCOL>(&CheckedHandleProtocol);
  SystemTable->BootServices->Exit = reinterpret_cast<EFI_EXIT>(&CheckedExit);
  for (const CallCheck& Check : CallChecks) {
    for (size_t I = 0; I < 3; ++I) Check.Counts[I] = 0;
  }
#endif
  uint64_t Seen[KeptCount];
  const EFI_STATUS Status = EnterWithCanaries(Image, ImageHandle, SystemTable, Seen);
  for (size_t I = 0; I < KeptCount; ++I) {
    if (Seen[I] != Canary(KeptNumbers[I])) {
      char Text[96];
      std::snprintf(Text, sizeof Text, "%s changed: 0x%llx on return, the firmware had 0x%llx", KeptRegisters[I],
                    static_cast<unsigned long long>(Seen[I]), static_cast<unsigned long long>(Canary(KeptNumbers[I])));
      Broken.push_back(Text);
    }
  }
#if CHECKED_SERVICES
  for (const CallCheck& Check : CallChecks) {
    for (size_t I = 0; I < 3; ++I) {
      if (Check.Counts[I] != 0) {
        Broken.push_back(std::string(Check.Broken) + " at " + std::to_string(Check.Counts[I]) + " call(s) of " +
                         Services[I]);
      }
    }
  }
#endif
  return Status;
}

constexpr uint64_t Page = 4096;

// Addresses per set, spread over the range with a fixed stride pattern. A
// 32-bit process has 4 GiB: below 2 GiB, above it (every address with the
// top bit set), and the last 2 MiB below 4 GiB; on ARM below the last 64 KiB,
// where Linux keeps the vector page and qemu-arm runs no code of a process.
std::vector<uint64_t> Addresses(const std::string& Set) {
  uint64_t First, Last;
#if defined(__arm__)
  constexpr uint64_t Top = 0xFFFF0000;
#else
  constexpr uint64_t Top = 0x100000000;
#endif
  if (sizeof(void*) == 4) {
    if (Set == "low") {
      First = 0x10000, Last = 0x7FFFF000;
    } else if (Set == "high") {
      First = 0x80000000, Last = 0xEFFFF000;
    } else if (Set == "top") {
      First = Top - 0x200000, Last = Top - 0x3000;
    } else {
      return {};
    }
  } else if (Set == "low") {
    First = 0x10000, Last = 0xFFFFF000;         // the lowest page qemu-user maps, up to 4 GiB
  } else if (Set == "high") {
    First = 0x100000000, Last = 0x7F0000000000;  // above 4 GiB
  } else if (Set == "top") {
    First = 0x7FFFFFE00000, Last = 0x7FFFFFFFD000;  // the last 2 MiB below the top of user space
  } else {
    return {};
  }
  std::vector<uint64_t> List = {First, Last};
  if (Set == "low" && sizeof(void*) == 8) List.push_back(0xFFFFF000 - Page);  // the image straddles the 4 GiB line
  uint64_t Step = ((Last - First) / 29) & ~(Page - 1);
  for (uint64_t I = 1; List.size() < 24; ++I) {
    uint64_t Address = First + I * Step + (I * I % 7) * Page;  // vary the page offsets inside each step
    if (Address < Last) List.push_back(Address);
  }
  return List;
}

struct Mapped {
  uint8_t* Base = nullptr;
  size_t Length = 0;
  Mapped(uint64_t Address, const std::vector<uint8_t>& File) {
    Length = (File.size() + Page - 1) & ~(Page - 1);
    void* At = mmap(reinterpret_cast<void*>(Address), Length, PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (At == MAP_FAILED) return;
    if (reinterpret_cast<uintptr_t>(At) != Address) {  // qemu-user treats a taken address as a hint
      munmap(At, Length);
      return;
    }
    Base = static_cast<uint8_t*>(At);
    std::memcpy(Base, File.data(), File.size());
    __builtin___clear_cache(reinterpret_cast<char*>(Base), reinterpret_cast<char*>(Base + Length));
  }
  ~Mapped() {
    if (Base != nullptr) munmap(Base, Length);
  }
  Entry EntryPoint() const {
    uint32_t PeOffset, AddressOfEntryPoint;
    std::memcpy(&PeOffset, Base + 0x3C, 4);
    std::memcpy(&AddressOfEntryPoint, Base + PeOffset + 4 + 20 + 16, 4);
    return reinterpret_cast<Entry>(Base + AddressOfEntryPoint);
  }
};

int Failures = 0;
void Fail(uint64_t Address, const std::string& What) {
  std::printf("at 0x%llx: %s\n", static_cast<unsigned long long>(Address), What.c_str());
  ++Failures;
}

void RunReport(uint64_t Address, const Mapped& Image) {
  for (const ReportCase& Case : ReportCases()) {
    FakeFirmware Firmware;
    EFI_SYSTEM_TABLE* SystemTable = Prepare(Firmware, Case);
    std::vector<std::string> Problems;
    const EFI_STATUS Returned = EnterChecked(Image.EntryPoint(), Firmware.ImageHandle(), SystemTable, Problems);
    for (const std::string& Problem : Mismatches(Case, Firmware, Returned)) Problems.push_back(Problem);
    for (const std::string& Problem : Problems) Fail(Address, Case.Name + ": " + Problem);
  }
}

void RunRefused(uint64_t Address, const Mapped& Image, size_t FileSize) {
  // The last word of the image names the dynamic array; its first entry
  // becomes DT_RELA (DT_REL on the 32-bit machines), with no DT_RELAENT
  // anywhere: one that GNU ld wrote for an empty table (RISC-V) becomes
  // DT_SYMENT, a tag that is passed over.
  using Dyn = TargetFormat::Dyn;
  using Tag = decltype(Dyn::d_tag);
  uint64_t DynamicOffset;
  std::memcpy(&DynamicOffset, Image.Base + FileSize - 8, 8);
  const Tag Table = TargetFormat::TableTag, PassedOver = 11;
  for (uint64_t Entry = DynamicOffset + sizeof(Dyn); Entry + sizeof(Dyn) <= FileSize; Entry += sizeof(Dyn)) {
    Tag Found;
    std::memcpy(&Found, Image.Base + Entry, sizeof Found);
    if (Found == DT_NULL) break;
    if (Found == TargetFormat::EntrySizeTag) std::memcpy(Image.Base + Entry, &PassedOver, sizeof PassedOver);
  }
  std::memcpy(Image.Base + DynamicOffset, &Table, sizeof Table);
  __builtin___clear_cache(reinterpret_cast<char*>(Image.Base), reinterpret_cast<char*>(Image.Base + Image.Length));
  FakeFirmware Firmware;
  EFI_SYSTEM_TABLE* SystemTable = Prepare(Firmware, ReportCases().front());
  std::vector<std::string> Broken;
  const EFI_STATUS Returned = EnterChecked(Image.EntryPoint(), Firmware.ImageHandle(), SystemTable, Broken);
  for (const std::string& Problem : Broken) Fail(Address, Problem);
  if (Returned != EFI_LOAD_ERROR) Fail(Address, "entry returned " + std::to_string(Returned) + ", not EFI_LOAD_ERROR");
  if (!Firmware.Output.empty()) Fail(Address, "something was shown: " + Printable(Firmware.ConsoleText()));
  if (!Firmware.HandleProtocolCalls.empty() || !Firmware.ExitCalls.empty()) Fail(Address, "the report ran");
}

void RunPointers(uint64_t Address, const Mapped& Image) {
  PointerReport Report{};
  const EFI_STATUS Returned = Image.EntryPoint()(&Report, nullptr);
  if (Returned != EFI_SUCCESS) return Fail(Address, "entry returned " + std::to_string(Returned));
  if (Report.Count != 7) return Fail(Address, "the test image reported no table");
  for (uint64_t I = 0; I < Report.Count; ++I) {
    const uint64_t Expected = reinterpret_cast<uintptr_t>(Report.Expected[I]);
    const uint64_t Stored = reinterpret_cast<uintptr_t>(Report.Table[I]);
    if (Expected < Address || Expected >= Address + Image.Length) {
      Fail(Address, "pointer " + std::to_string(I) + " target lies outside the image");
    }
    if (Stored != Expected) {
      char Text[96];
      std::snprintf(Text, sizeof Text, "pointer %llu holds 0x%llx, expected 0x%llx", static_cast<unsigned long long>(I),
                    static_cast<unsigned long long>(Stored), static_cast<unsigned long long>(Expected));
      Fail(Address, Text);
    }
  }
}

// The check must see a break: ContractBreaker changes some of the registers
// it must keep, the first and last of each group among them (on AArch64 x18,
// before a service call and on return, x19, x21, x28, d8, d9 and d15; on
// x86-64 RBX, RSI, R13, R15, XMM6, XMM7 and XMM15; on RISC-V s0, s2, s11, gp,
// before a service call and on return, and tp; on IA32 EBX, ESI, EDI and
// EBP; on ARM r4, r9 and r11), and everywhere but on IA32 the stack's
// alignment at a service call, on AArch64 and x86-64 the frame chain there,
// and nothing else.
int RunContractSelfTest() {
  FakeFirmware Firmware;
  EFI_SYSTEM_TABLE* SystemTable = Prepare(Firmware, ReportCases().front());
  std::vector<std::string> Broken;
  EnterChecked(&ContractBreaker, Firmware.ImageHandle(), SystemTable, Broken);
#if defined(__aarch64__)
  const std::vector<std::string> Expected = {"x18 changed", "x19 changed", "x21 changed", "x28 changed",
                                             "d8 changed",  "d9 changed",  "d15 changed",
                                             "x18 changed at 1 call(s) of OutputString",
                                             "sp not 16-byte aligned at 1 call(s) of OutputString",
                                             "frame chain broken at 1 call(s) of OutputString"};
#elif defined(__riscv)
  const std::vector<std::string> Expected = {"s0 changed", "s2 changed", "s11 changed", "gp changed",
                                             "tp changed", "gp or tp changed at 1 call(s) of OutputString",
                                             "sp not 16-byte aligned at 1 call(s) of OutputString"};
#elif defined(__i386__)
  const std::vector<std::string> Expected = {"ebx changed", "esi changed", "edi changed", "ebp changed"};
#elif defined(__arm__)
  const std::vector<std::string> Expected = {"r4 changed", "r9 changed", "r11 changed",
                                             "sp not 8-byte aligned at 1 call(s) of OutputString"};
#else
  const std::vector<std::string> Expected = {"rbx changed", "rsi changed", "r13 changed", "r15 changed",
                                             "xmm6 changed", "xmm7 changed", "xmm15 changed",
                                             "rsp not 16-byte aligned at 1 call(s) of OutputString",
                                             "frame chain broken at 1 call(s) of OutputString"};
#endif
  bool Right = Broken.size() == Expected.size();
  for (size_t I = 0; Right && I < Expected.size(); ++I) Right = Broken[I].rfind(Expected[I], 0) == 0;
  for (const std::string& Problem : Broken) std::printf("seen: %s\n", Problem.c_str());
  std::printf("contract: the check %s the broken registers\n", Right ? "names exactly" : "does NOT name exactly");
  return Right ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "contract") return RunContractSelfTest();
  if (argc != 4) {
    std::fprintf(stderr, "usage: harness report|refused|pointers IMAGE low|high|top, or harness contract\n");
    return 2;
  }
  const std::string Mode = argv[1];
  std::ifstream In(argv[2], std::ios::binary);
  const std::vector<uint8_t> File{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  const std::vector<uint64_t> Set = Addresses(argv[3]);
  if (File.size() < 0x148 || Set.empty() || (Mode != "report" && Mode != "refused" && Mode != "pointers")) {
    std::fprintf(stderr, "harness: bad image, mode or address set\n");
    return 2;
  }
  size_t Tried = 0;
  for (uint64_t Address : Set) {
    Mapped Image(Address, File);
    if (Image.Base == nullptr) {
      std::printf("0x%llx is taken here; skipped\n", static_cast<unsigned long long>(Address));
      continue;
    }
    ++Tried;
    if (Mode == "report") RunReport(Address, Image);
    if (Mode == "refused") RunRefused(Address, Image, File.size());
    if (Mode == "pointers") RunPointers(Address, Image);
  }
  std::printf("%s: %s at %zu addresses (%s set), %d failures\n", Mode.c_str(), argv[2], Tried, argv[3], Failures);
  if (Tried + 2 < Set.size()) {
    std::printf("too few addresses could be mapped\n");
    return 1;
  }
  return Failures == 0 ? 0 : 1;
}
