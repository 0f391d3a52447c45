// Runs the real AArch64 image inside this aarch64 Linux process (under
// qemu-user on the build machine): maps the file at many 4 KiB-aligned
// addresses, plays the firmware with the fake firmware of the host tests and
// enters the image at AddressOfEntryPoint, as a UEFI loader does.
//
//   harness report   IMAGE low|high|top   every report case at each address
//   harness refused  IMAGE low|high|top   dynamic array made inconsistent: EFI_LOAD_ERROR, nothing shown
//   harness pointers IMAGE low|high|top   the relocation test image: stored pointers patched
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

namespace {

using Entry = EFI_STATUS (*)(EFI_HANDLE, EFI_SYSTEM_TABLE*);
constexpr uint64_t Page = 4096;

// Addresses per set, spread over the range with a fixed stride pattern.
std::vector<uint64_t> Addresses(const std::string& Set) {
  uint64_t First, Last;
  if (Set == "low") {
    First = 0x10000, Last = 0xFFFFF000;         // the lowest page qemu-user maps, up to 4 GiB
  } else if (Set == "high") {
    First = 0x100000000, Last = 0x7F0000000000;  // above 4 GiB
  } else if (Set == "top") {
    First = 0x7FFFFFE00000, Last = 0x7FFFFFFFD000;  // the last 2 MiB below the top of user space
  } else {
    return {};
  }
  std::vector<uint64_t> List = {First, Last};
  if (Set == "low") List.push_back(0xFFFFF000 - Page);  // the image straddles the 4 GiB line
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
    if (reinterpret_cast<uint64_t>(At) != Address) {  // qemu-user treats a taken address as a hint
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
    const EFI_STATUS Returned = Image.EntryPoint()(Firmware.ImageHandle(), SystemTable);
    for (const std::string& Problem : Mismatches(Case, Firmware, Returned)) Fail(Address, Case.Name + ": " + Problem);
  }
}

void RunRefused(uint64_t Address, const Mapped& Image, size_t FileSize) {
  // The last word of the image names the dynamic array; its first entry
  // becomes DT_RELA, with no DT_RELAENT anywhere.
  uint64_t DynamicOffset;
  std::memcpy(&DynamicOffset, Image.Base + FileSize - 8, 8);
  const int64_t Tag = DT_RELA;
  std::memcpy(Image.Base + DynamicOffset, &Tag, sizeof Tag);
  __builtin___clear_cache(reinterpret_cast<char*>(Image.Base), reinterpret_cast<char*>(Image.Base + Image.Length));
  FakeFirmware Firmware;
  EFI_SYSTEM_TABLE* SystemTable = Prepare(Firmware, ReportCases().front());
  const EFI_STATUS Returned = Image.EntryPoint()(Firmware.ImageHandle(), SystemTable);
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
    const uint64_t Expected = reinterpret_cast<uint64_t>(Report.Expected[I]);
    const uint64_t Stored = reinterpret_cast<uint64_t>(Report.Table[I]);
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: harness report|refused|pointers IMAGE low|high|top\n");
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
